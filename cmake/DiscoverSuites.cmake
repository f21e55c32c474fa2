cmake_minimum_required(VERSION 3.25)
# Run when a test program declared with fp_test() is linked: lists
# its tests and writes one CTest test per suite, "<program>/<suite>.*", which
# runs the whole suite in one process as GoogleTest itself does.
#
#   cmake -D TEST_EXECUTABLE=<program> -D WORKING_DIR=<folder> -D CTEST_FILE=<out>
#         [-D LABELS=<label>,<label>...] [-D SPLIT_SUITES=<suite>,<suite>...]
#         -P DiscoverSuites.cmake
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}${errors}")
endif()

get_filename_component(program "${TEST_EXECUTABLE}" NAME)
set(properties "WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
if(LABELS)
  string(REPLACE "," ";" LABELS "${LABELS}")
  string(APPEND properties " LABELS [==[${LABELS}]==]")
endif()
string(REPLACE "," ";" SPLIT_SUITES "${SPLIT_SUITES}")
set(script "")
set(count 0)
function(add_one name filter extra_properties)
  string(APPEND script
    "add_test([==[${program}/${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${program}/${name}]==] PROPERTIES ${properties}${extra_properties})\n")
  math(EXPR count "${count} + 1")
  set(script "${script}" PARENT_SCOPE)
  set(count ${count} PARENT_SCOPE)
endfunction()
# A line that does not start with blanks names a suite ("Suite." or, for
# parameterised and typed suites, "Prefix/Suite.  # TypeParam = ..."); the
# indented lines under it name its tests ("Test" or "Test/0  # GetParam() = ...").
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(split FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(SPLIT_SUITES STREQUAL "*" OR suite IN_LIST SPLIT_SUITES)
      set(split TRUE)
    else()
      set(split FALSE)
      add_one("${suite}.*" "${suite}.*" "")
    endif()
  elseif(split AND line MATCHES "^  ([^ ]+)")
    add_one("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
