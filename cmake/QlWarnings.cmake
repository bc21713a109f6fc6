# ql_project_target(TARGET): the project's own warnings, treated as errors in
# the gcc trees (the clang fuzzing tree keeps them as warnings).
function(ql_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<NOT:$<BOOL:${QL_FUZZ}>>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
