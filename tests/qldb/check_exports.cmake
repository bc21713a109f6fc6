# cmake -DLIBRARY=path -DNM=nm -P check_exports.cmake
# The shared library must define exactly the layer's seventeen calls in its
# dynamic symbol table: no backend operation, no support primitive, nothing
# the compiler or a sanitizer added.
set(expected
  qldb_add_extension qldb_db_definition qldb_db_open qldb_filechanged qldb_free_database
  qldb_is_db_type qldb_lock_file qldb_lock_map qldb_malloc_database qldb_open_database
  qldb_print_available_types qldb_setup_file qldb_unlock_file qldb_unlock_map
  qldb_open_locked qldb_strerror qldb_open_strerror)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # "ADDRESS TYPE NAME[@VERSION]"
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" symbol "${line}")
  string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
  list(APPEND found ${symbol})
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
message(STATUS "exactly the 17 layer calls are exported")
