# ql_project_target(TARGET): the language standards and the project's own
# warnings, set on the target rather than for the directory so that a parent
# project that adds this tree keeps its own settings and this tree keeps its
# own. QL_WERROR turns the warnings into errors; it is off by default so that
# a compiler release with new diagnostics cannot break a user's build, and
# scripts/test turns it on.
function(ql_project_target target)
  # Position-independent throughout: the objects of the static libraries
  # also go into the shared ones, and a user may link the archives into a
  # shared object of their own.
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    C_STANDARD 11 C_STANDARD_REQUIRED ON
    POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${QL_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
