# Install layout shared by the libraries and programs: run paths relative to
# the installed program, and the CMake package files of the three libraries.
include(CMakePackageConfigHelpers)

set(QL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)

# ql_install_rpath(TARGET): an installed program finds the project's shared
# libraries beside its own directory, so that a tree installed under any
# prefix (or moved after installing) runs without LD_LIBRARY_PATH and holds
# no path into the build tree.
function(ql_install_rpath target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endfunction()

# ql_install_package(NAME [DEPENDS dep...]): installs NAMETargets.cmake
# (export set NAME, namespace NAME::) with a NAMEConfig.cmake that finds the
# listed packages first, and a version file that accepts the same major
# version. Each DEPENDS entry is a package this project also installs, or
# "Threads".
function(ql_install_package name)
  cmake_parse_arguments(P "" "" "DEPENDS" ${ARGN})
  set(dir ${QL_CMAKE_PACKAGE_DIR}/${name})
  set(QL_PACKAGE_DEPENDENCIES "")
  foreach(dep IN LISTS P_DEPENDS)
    if(dep STREQUAL "Threads")
      string(APPEND QL_PACKAGE_DEPENDENCIES "find_dependency(Threads)\n")
    else()
      # The sibling package lies in the same lib/cmake directory, found even
      # when the consumer named only this package's directory.
      string(APPEND QL_PACKAGE_DEPENDENCIES
        "find_dependency(${dep} CONFIG HINTS \"\${CMAKE_CURRENT_LIST_DIR}/..\")\n")
    endif()
  endforeach()
  set(QL_PACKAGE_NAME ${name})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(EXPORT ${name} NAMESPACE ${name}:: FILE ${name}Targets.cmake DESTINATION ${dir} COMPONENT dev)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake DESTINATION ${dir} COMPONENT dev)
endfunction()

# ql_install_pkgconfig(FILE.pc.in): configures and installs one pkg-config
# file (development component).
function(ql_install_pkgconfig template)
  get_filename_component(name ${template} NAME_WLE)
  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
