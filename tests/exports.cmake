# Helpers of the export checks (check_exports.cmake of each library).

# ql_read_exports(NM LIBRARY OUT): the calls LIBRARY defines in its dynamic
# symbol table, each as NAME@NODE (NODE empty for a symbol without version).
# The version nodes' own definitions (absolute symbols) are left out.
function(ql_read_exports nm library out)
  execute_process(COMMAND ${nm} -D --defined-only ${library} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(found "")
  foreach(line IN LISTS lines)
    # "ADDRESS TYPE NAME[@[@]NODE]"
    if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) +([^@]+)(@@?(.*))?$")
      message(FATAL_ERROR "unexpected nm line: ${line}")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND found "${CMAKE_MATCH_2}@${CMAKE_MATCH_4}")
    endif()
  endforeach()
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# ql_map_nodes(MAP OUT): every call the version script MAP lists, as
# NAME@NODE with the node that lists it.
function(ql_map_nodes map out)
  file(READ ${map} text)
  # Semicolons would split CMake's lists.
  string(REPLACE ";" " " text "${text}")
  string(REGEX REPLACE "/\\*([^*]|\\*[^/])*\\*/" "" text "${text}")
  string(REGEX MATCHALL "[A-Z]+_[0-9.]+ *{[^}]*}" nodes "${text}")
  set(listed "")
  foreach(node IN LISTS nodes)
    string(REGEX MATCH "^[A-Z]+_[0-9.]+" name "${node}")
    string(REGEX REPLACE "local:.*" "" node "${node}")
    string(REGEX MATCHALL "[a-z_]+ " calls "${node}")
    foreach(call IN LISTS calls)
      string(STRIP "${call}" call)
      if(NOT call STREQUAL "global")
        list(APPEND listed "${call}@${name}")
      endif()
    endforeach()
  endforeach()
  list(SORT listed)
  set(${out} "${listed}" PARENT_SCOPE)
endfunction()

# ql_check_symbols_file(SYMBOLS VERSIONED): the Debian symbols file lists
# exactly the calls of the version script, each in the same node, so that a
# call added to a library is recorded with the release that added it and no
# call moves into an older node.
function(ql_check_symbols_file symbols versioned)
  file(STRINGS ${symbols} lines REGEX "^ [a-zA-Z_0-9.]+@[A-Z]+_[0-9.]+ ")
  set(recorded "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^ ([^ ]+) .*" "\\1" symbol "${line}")
    string(REGEX REPLACE "@.*" "" name "${symbol}")
    string(REGEX REPLACE ".*@" "" node "${symbol}")
    # The nodes' own entries (NODE@NODE) are not calls.
    if(NOT name STREQUAL node)
      list(APPEND recorded "${symbol}")
    endif()
  endforeach()
  list(SORT recorded)
  if(NOT recorded STREQUAL versioned)
    message(FATAL_ERROR "${symbols} differs from the version script\n  script:  ${versioned}\n  symbols: ${recorded}")
  endif()
endfunction()
