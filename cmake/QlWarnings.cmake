# ql_project_target(TARGET): the project's own warnings, treated as errors.
function(ql_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
