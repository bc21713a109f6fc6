# cmake -DLIBRARY=path -DNM=nm -DMAP=qldb.map -DSYMBOLS=libqldb1.symbols -P check_exports.cmake
# The shared library must define exactly the layer's seventeen calls in its
# dynamic symbol table, each in the version node qldb.map lists it in: no
# backend operation, no support primitive, nothing the compiler or a
# sanitizer added, no unversioned call.
include(${CMAKE_CURRENT_LIST_DIR}/../exports.cmake)
set(expected
  qldb_add_extension qldb_db_definition qldb_db_open qldb_filechanged qldb_free_database
  qldb_is_db_type qldb_lock_file qldb_lock_map qldb_malloc_database qldb_open_database
  qldb_print_available_types qldb_setup_file qldb_unlock_file qldb_unlock_map
  qldb_open_locked qldb_strerror qldb_open_strerror)
ql_read_exports(${NM} ${LIBRARY} versioned)
set(found "")
foreach(symbol IN LISTS versioned)
  string(REGEX REPLACE "@.*$" "" name "${symbol}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
ql_map_nodes(${MAP} listed)
if(NOT versioned STREQUAL listed)
  message(FATAL_ERROR "version nodes differ from qldb.map\n  expected: ${listed}\n  found:    ${versioned}")
endif()
ql_check_symbols_file(${SYMBOLS} "${listed}")
message(STATUS "exactly the 17 layer calls are exported, each in its version node")
