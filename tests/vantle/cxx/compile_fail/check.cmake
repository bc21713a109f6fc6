# cmake -DCXX=compiler -DSTD=c++20 [-DFIXED_STD=c++20] -DINCLUDES="dir|dir" -DSOURCE=snippet.cc [-DEXPECT=regex]
#       -P check.cmake
# A snippet of misuse must not compile, and the first error the compiler
# reports must match EXPECT (the message that names the fix). The same
# snippet with -DFIXED, the misuse mended, must compile: the error comes
# from the misuse, not from anything else in the snippet. Without EXPECT the
# snippet must simply compile.
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=${STD} -fsyntax-only)
foreach(dir IN LISTS dirs)
  list(APPEND flags -I${dir})
endforeach()

if(NOT EXPECT)
  execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not compile:\n${err}")
  endif()
  return()
endif()

execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but it must not")
endif()
string(REGEX MATCH "[^\n]*error[^\n]*" first "${err}")
if(NOT first MATCHES "${EXPECT}")
  message(FATAL_ERROR "${SOURCE}: the first error does not match \"${EXPECT}\":\n${first}\n\nall of it:\n${err}")
endif()
message(STATUS "refused as expected: ${first}")

if(FIXED_STD)
  list(TRANSFORM flags REPLACE "^-std=.*" "-std=${FIXED_STD}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DFIXED ${SOURCE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} with the misuse mended (-DFIXED) does not compile:\n${err}")
endif()
