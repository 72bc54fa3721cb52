# Installs the build into PREFIX and runs SCRIPT in Octave with only the
# installed folder PREFIX/FOLDER added to the path.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file velmar.oct velmar.m PKG_ADD)
  if(NOT EXISTS ${PREFIX}/${FOLDER}/${file})
    message(FATAL_ERROR "${file} is not installed in ${PREFIX}/${FOLDER}")
  endif()
endforeach()
execute_process(COMMAND ${OCTAVE} --norc --quiet --no-window-system
  --eval "addpath('${PREFIX}/${FOLDER}'); source('${SCRIPT}');"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Octave check of the installed folder failed: ${result}")
endif()
