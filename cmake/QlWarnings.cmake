# ql_project_target(TARGET): the project's own warnings. QL_WERROR turns them
# into errors; it is off by default so that a compiler release with new
# diagnostics cannot break a user's build, and scripts/test turns it on.
function(ql_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${QL_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
