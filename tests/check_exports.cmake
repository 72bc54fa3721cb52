# Fails unless the dynamic symbol table of LIBRARY defines exactly one
# symbol, gwFunction.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "gwFunction")
  message(FATAL_ERROR "exported symbols: ${names}")
endif()
message(STATUS "exported symbols: ${names}")
