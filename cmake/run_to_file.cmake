# cmake -DOUT=FILE -P run_to_file.cmake -- COMMAND ARG...
# Runs the command and writes its standard output to FILE; a failing command
# fails the build step. Used at build time, where a custom command cannot
# redirect output portably.
set(command "")
set(after_dashes OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes ON)
  endif()
endforeach()
execute_process(COMMAND ${command} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${command}: ${status}")
endif()
