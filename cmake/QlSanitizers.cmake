# Sanitizer flags are applied per target (ql_sanitize) rather than globally,
# so that the set-ID probe programs can stay plain in a sanitized tree.
set(QL_SAN_FLAGS "")
if(QL_FUZZ)
  # Libraries get coverage instrumentation; fuzz targets add -fsanitize=fuzzer.
  set(QL_SAN_FLAGS -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QL_SANITIZE)
  set(QL_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(QL_TSAN)
  set(QL_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

function(ql_sanitize target)
  if(QL_SAN_FLAGS)
    target_compile_options(${target} PRIVATE ${QL_SAN_FLAGS})
    target_link_options(${target} PRIVATE ${QL_SAN_FLAGS})
  endif()
endfunction()

# ql_target: every target of the project except the probes goes
# through these, so that warnings and sanitizers are set in one place.
function(ql_target target)
  ql_project_target(${target})
  ql_sanitize(${target})
endfunction()
