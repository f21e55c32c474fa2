# Installs the broker's public headers alone (their install component) into a
# fresh folder and compiles a C++ caller against that folder only.
#   -DBUILD=<build folder> -DWORK=<fresh folder> -DCXX=<compiler> -DCALLER=<source>
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component devbroker_headers --prefix ${WORK}/prefix
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "installing the broker's headers failed: ${error}")
endif()
file(GLOB_RECURSE installed RELATIVE ${WORK}/prefix ${WORK}/prefix/*)
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${WORK}/prefix/include/fpsuite ${CALLER}
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the caller does not build against the installed headers (${installed}): ${error}")
endif()
message(STATUS "built against: ${installed}")
