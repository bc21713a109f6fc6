# Install layout shared by the libraries and programs: where the programs
# find the shared libraries, the pkg-config files and the CMake package files
# of the three libraries. Every helper here does nothing when QL_INSTALL is
# off (the tree added to a parent project).
include(CMakePackageConfigHelpers)

set(QL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
# The probes are run by hand, once, by an administrator: they live in the
# toolkit's own directory rather than on everybody's PATH.
set(QL_PROBE_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vantle)

# A library directory the linker and the loader search anyway (/usr/lib/<triplet>
# for a distribution's /usr) needs no run path; any other prefix gets one
# relative to the installed program, so that the tree runs without
# LD_LIBRARY_PATH, also after it is moved, and names no build directory.
set(QL_INSTALL_RPATH "")
set(_ql_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST _ql_system_dirs)
  file(RELATIVE_PATH _ql_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(QL_INSTALL_RPATH "$ORIGIN/${_ql_bin_to_lib}")
endif()

# ql_install_rpath(TARGET): the run path of an installed program that loads
# the project's shared libraries (see QL_INSTALL_RPATH).
function(ql_install_rpath target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${QL_INSTALL_RPATH}")
endfunction()

# ql_install_package(NAME [DEPENDS dep...]): installs NAMETargets.cmake
# (export set NAME, namespace NAME::) with a NAMEConfig.cmake that finds the
# listed packages first, and a version file that accepts the same major
# version. Each DEPENDS entry is a package this project also installs, or
# "Threads".
function(ql_install_package name)
  if(NOT QL_INSTALL)
    return()
  endif()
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

# ql_pc_dir(OUT DIR): DIR as a pkg-config file writes it, below ${prefix}
# when the install directory is relative.
function(ql_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# ql_install_pkgconfig(FILE.pc.in): configures and installs one pkg-config
# file (development component). The template's @QL_PC_PREFIX@ becomes the
# prefix the tree is installed into, known only when installing (cmake
# --install --prefix may differ from the configured one); @QL_PC_LIBDIR@ and
# @QL_PC_INCLUDEDIR@ are the real directories below it, multiarch ones
# included. The flags carry no run path: a consumer of a system prefix needs
# none, and one of another prefix chooses its own (README).
function(ql_install_pkgconfig template)
  if(NOT QL_INSTALL)
    return()
  endif()
  get_filename_component(name ${template} NAME_WLE)
  set(QL_PC_PREFIX "@QL_PC_PREFIX@")
  ql_pc_dir(QL_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  ql_pc_dir(QL_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/${name}.in)
  configure_file(${template} ${staged} @ONLY)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${name})
  set(dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(NOT IS_ABSOLUTE "${dest}")
    set(dest "\${CMAKE_INSTALL_PREFIX}/${dest}")
  endif()
  install(CODE "
    set(QL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}\" \"${out}\" @ONLY)
    file(INSTALL DESTINATION \"${dest}\" TYPE FILE FILES \"${out}\")
  " COMPONENT dev)
endfunction()
