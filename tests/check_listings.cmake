# Fails when a test binary's listing shows a parameter as raw bytes
# ("28-byte object <00-4F ...>") instead of a readable name: every parameter
# type of a parameterised suite needs a PrintTo or a name generator.
execute_process(COMMAND ${BINARY} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed: ${result}")
endif()
string(REGEX MATCHALL "[^\n]*-byte object[^\n]*" unreadable "${listing}")
if(unreadable)
  list(LENGTH unreadable count)
  list(GET unreadable 0 first)
  message(FATAL_ERROR "${count} parameters are listed as raw bytes, the first: ${first}")
endif()
