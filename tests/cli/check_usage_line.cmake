# The usage line the command prints first for --help is the one its
# documentation shows: the README and the manual must hold it verbatim.
execute_process(COMMAND ${COMMAND} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "velmar --help exited with ${result}")
endif()
string(REGEX MATCH "^[^\n]*" usage "${help}")
foreach(page ${README} ${MANUAL})
  file(READ ${page} text)
  string(FIND "${text}" "${usage}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page} does not show the usage line\n  ${usage}")
  endif()
endforeach()
