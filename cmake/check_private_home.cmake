# Run as the test Tests.PrivateHome: the tests run with a home in the build
# tree (HOME and the XDG folders, which the test presets set), so that what a
# test, or a program it starts, keeps in a home stays out of the home of
# whoever runs them. Each test program sets a home of its own as well (fp_test).
#   cmake -D BUILD=<build folder> -P check_private_home.cmake
file(REAL_PATH "${BUILD}" build)
set(outside "")
foreach(variable HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME)
  set(value "$ENV{${variable}}")
  if(value STREQUAL "")
    string(APPEND outside "\n  ${variable} is not set")
    continue()
  endif()
  file(REAL_PATH "${value}" path)
  string(FIND "${path}/" "${build}/" at)
  if(NOT at EQUAL 0)
    string(APPEND outside "\n  ${variable}=${value}")
  endif()
endforeach()
if(outside)
  message(FATAL_ERROR "the tests run with a home outside the build tree ${build}:${outside}\n"
                      "Run them with their preset (ctest --preset debug, or scripts/test), which gives them one there.")
endif()
message(STATUS "the tests' home and XDG folders lie in ${build}")
