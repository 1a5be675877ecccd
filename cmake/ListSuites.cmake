# Script mode: writes OUTPUT, the ctest lines of TEST_EXECUTABLE's suites, SUITES_PER_TEST
# neighbouring suites to a test. Each takes a slot of the processors a resource file gives
# ctest (`make sanitize-all`); without one, ctest's -j alone limits them.
execute_process(COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(group "")
set(group_size 0)
# A group's test: its suites' names joined by "+" (so `ctest -R <suite>` still finds it), run
# as `--each-suite-in-a-child` with a filter of its suites.
macro(write_group)
  if(group_size GREATER 0)
    string(REPLACE ";" "+" name "${group}")
    list(TRANSFORM group APPEND ".*")
    string(REPLACE ";" ":" filter "${group}")
    string(APPEND content
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] --each-suite-in-a-child [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} LABELS cpp RESOURCE_GROUPS cpus:1)\n")
    set(group "")
    set(group_size 0)
  endif()
endmacro()
foreach(line IN LISTS lines)
  # Suites start at the line's beginning ("Suite." or "Rows/Suite.  # TypeParam = ..."); their
  # tests follow indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    list(APPEND group "${CMAKE_MATCH_1}")
    math(EXPR group_size "${group_size} + 1")
    if(group_size EQUAL ${SUITES_PER_TEST})
      write_group()
    endif()
  endif()
endforeach()
write_group()
if(content STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} listed no test suite")
endif()
file(WRITE ${OUTPUT}.new "${content}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
