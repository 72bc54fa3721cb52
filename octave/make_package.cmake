# Assembles the Octave package OUTPUT (velmar-VERSION.tar.gz) from the
# source tree SOURCE_DIR, in the scratch folder WORK:
#
#   velmar-VERSION/DESCRIPTION, INDEX, COPYING (the project's LICENSE),
#                 NEWS (the project's; `news velmar` shows it once installed)
#                  PKG_ADD and PKG_DEL (pkg install puts them beside
#                  velmar.oct: they autoload __velmar_analysis__ from it)
#   velmar-VERSION/inst/velmar.m           the help text and the %! tests
#   velmar-VERSION/inst/velmar_*.m           the functions on velmar's results
#   velmar-VERSION/src/Makefile            builds velmar.oct with mkoctfile
#   velmar-VERSION/src/<the module's and the analysis core's sources and
#                       every header of their folders>, octave/oct_adapter.cpp,
#                       octave/oct_analysis.cpp and its header,
#                       octave/oct_exports.map,
#                       octave/velmar_help.h (velmar.m's help, written here),
#                       and the hosts' shared machinery, host_support/
#
# SOURCES is the module's and the analysis core's source list (absolute or
# relative to SOURCE_DIR),
# separated by "|". The headers are collected here, when the package is
# built, so that a new header needs no new configuration.
foreach(var SOURCE_DIR WORK OUTPUT VERSION SOURCES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_package.cmake: ${var} is not set")
  endif()
endforeach()

set(name velmar-${VERSION})
set(stage ${WORK}/${name})
file(REMOVE_RECURSE ${WORK})

string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(compiled)
foreach(source IN LISTS SOURCES)
  if(IS_ABSOLUTE ${source})
    file(RELATIVE_PATH source ${SOURCE_DIR} ${source})
  endif()
  list(APPEND compiled ${source})
endforeach()
list(APPEND compiled octave/oct_adapter.cpp octave/oct_analysis.cpp host_support/system_memory.cpp)

file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/gateway/*.h ${SOURCE_DIR}/arrays/*.h
  ${SOURCE_DIR}/blockdiag/*.h ${SOURCE_DIR}/kernels/*.h ${SOURCE_DIR}/analysis/*.h
  ${SOURCE_DIR}/octave/oct_kept_warnings.h
  ${SOURCE_DIR}/host_support/*.h)
foreach(file IN LISTS compiled headers ITEMS octave/oct_exports.map)
  configure_file(${SOURCE_DIR}/${file} ${stage}/src/${file} COPYONLY)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${SOURCE_DIR}/octave/velmar.m
                        -DOUTPUT=${stage}/src/octave/velmar_help.h
                        -P ${SOURCE_DIR}/octave/make_help.cmake
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write the help header: ${result}")
endif()

list(JOIN compiled " \\\n  " VELMAR_SOURCES)
configure_file(${SOURCE_DIR}/octave/package/Makefile.in ${stage}/src/Makefile @ONLY)
string(TIMESTAMP DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH fixes it
configure_file(${SOURCE_DIR}/octave/package/DESCRIPTION.in ${stage}/DESCRIPTION @ONLY)
configure_file(${SOURCE_DIR}/octave/package/INDEX ${stage}/INDEX COPYONLY)
configure_file(${SOURCE_DIR}/LICENSE ${stage}/COPYING COPYONLY)
configure_file(${SOURCE_DIR}/NEWS ${stage}/NEWS COPYONLY)
configure_file(${SOURCE_DIR}/octave/package/PKG_ADD ${stage}/PKG_ADD COPYONLY)
configure_file(${SOURCE_DIR}/octave/package/PKG_DEL ${stage}/PKG_DEL COPYONLY)
configure_file(${SOURCE_DIR}/octave/velmar.m ${stage}/inst/velmar.m COPYONLY)
# The functions that work on velmar's results.
file(GLOB analysis RELATIVE ${SOURCE_DIR}/octave
  ${SOURCE_DIR}/octave/velmar_*.m)
foreach(file IN LISTS analysis)
  configure_file(${SOURCE_DIR}/octave/${file} ${stage}/inst/${file} COPYONLY)
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} ${name}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${OUTPUT}: ${result}")
endif()
message(STATUS "Octave package: ${OUTPUT}")
