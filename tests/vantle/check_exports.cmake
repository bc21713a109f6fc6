# cmake -DLIBRARY=path -DNM=nm -DMAP=vantle.map -DHEADER=vantle.h -DSYMBOLS=libvantle1.symbols
#   -P check_exports.cmake
# libvantle.so must define in its dynamic symbol table exactly the calls its
# version script lists, each in the version node that lists it, and those
# must be exactly the calls the public header declares with VANTLE_API:
# nothing of the engine, the transport, the support primitives or the C++
# runtime leaks out, no public call is left hidden, and none is unversioned.
include(${CMAKE_CURRENT_LIST_DIR}/../exports.cmake)

function(sorted_matches out regex text)
  string(REGEX MATCHALL "${regex}" found "${text}")
  set(names "")
  foreach(item IN LISTS found)
    string(REGEX REPLACE "${regex}" "\\1" name "${item}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Semicolons would split CMake's lists: the texts are read without them.
file(READ ${MAP} map_text)
string(REPLACE ";" " " map_text "${map_text}")
sorted_matches(listed "(qlfi_[a-z_]+)" "${map_text}")
file(READ ${HEADER} header_text)
string(REPLACE ";" " " header_text "${header_text}")
sorted_matches(declared "VANTLE_API [^(]*[ *](qlfi_[a-z_]+)\\(" "${header_text}")

ql_map_nodes(${MAP} versioned)
ql_read_exports(${NM} ${LIBRARY} exported)

if(NOT listed STREQUAL declared)
  message(FATAL_ERROR "vantle.map and vantle.h differ\n  map:    ${listed}\n  header: ${declared}")
endif()
if(NOT exported STREQUAL versioned)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${versioned}\n  found:    ${exported}")
endif()
ql_check_symbols_file(${SYMBOLS} "${versioned}")
list(LENGTH listed n)
message(STATUS "exactly the ${n} public calls are exported, each in its version node")
