# Debian packages (scripts/package runs cpack on a Release tree):
#   vantle      the shared libraries, the tools, the sample filter, the probes
#               and the sample's service unit as an example;
#   vantle-dev  headers, static libraries, pkg-config and CMake files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VENDOR "vantle developers")
set(CPACK_PACKAGE_CONTACT "vantle developers <vantle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail filter library, keyed map files and platform probes")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vantle)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION mail)
# dpkg-shlibdeps derives the run-time dependencies (C and C++ runtimes,
# Berkeley DB) from the programs and libraries themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Shared libvantle and libqldb, vantle-drive, qldb-tool, the sample filter vantle-policy and the probes.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vantle-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static libraries hold C++ code: linking them needs the C++ runtime's
# development files.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "vantle (= ${PROJECT_VERSION}), libc6-dev, libstdc++-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Headers, static libvantle and libql, pkg-config files and CMake package files.")

include(CPack)
