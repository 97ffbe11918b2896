# SPDX-License-Identifier: MIT
# Compiles one include at a time with the include directories that a layer
# of the tracer sees: the header of a layer below it must compile, and the
# header of a layer above it must not be found. The first is what proves
# that the second failed for the right reason.
#
#   cmake -DCOMPILER=c++ -DINCLUDES=FILE -DLAYER=report -DSEES=run.hpp
#         -DREFUSES=event_loop.hpp -P includes_that_reach_up_test.cmake
foreach(setting IN ITEMS COMPILER INCLUDES LAYER SEES REFUSES)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "${setting} is not set")
  endif()
endforeach()

file(READ "${INCLUDES}" directories)
set(flags)
foreach(directory IN LISTS directories)
  list(APPEND flags "-I${directory}")
endforeach()

# From standard input, in a folder with no headers, so that the one line is
# all there is and only the layer's directories are searched.
function(compile header result_var errors_var)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E echo "#include \"${header}\""
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only ${flags} -x c++ -
    WORKING_DIRECTORY /
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${errors_var} "${errors}" PARENT_SCOPE)
endfunction()

compile("${SEES}" result errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the ${LAYER} layer cannot include ${SEES}, from a layer below it:\n${errors}")
endif()
compile("${REFUSES}" result errors)
if(result EQUAL 0)
  message(FATAL_ERROR "the ${LAYER} layer includes ${REFUSES}, from a layer above it")
endif()
string(FIND "${errors}" "${REFUSES}: No such file" found)
if(found EQUAL -1)
  message(FATAL_ERROR "including ${REFUSES} in the ${LAYER} layer failed, but not because it was not found:\n${errors}")
endif()
message(STATUS "the ${LAYER} layer sees ${SEES}, and ${REFUSES} is not found")
