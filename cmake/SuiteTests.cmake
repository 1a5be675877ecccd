# The C++ tests as ctest sees them: each suite runs in a process of its own, the tests of one
# suite sharing it the way they do when the test program is run by hand. Starting the program
# (loading every library, and under the sanitizers registering every global) takes longer
# than most suites do, so one ctest test starts it once for a few neighbouring suites and runs
# each of them in a child forked from it (tests/support/main.cpp).
#
# orrerium_suite_tests(<target> <timeout> <suites per test>) lists the suites of <target> after
# each build of it and gives ctest one test per group of suites, named as its suites joined by
# "+", that runs `--each-suite-in-a-child --gtest_filter=<suite>.*:<suite>.*...`.
function(orrerium_suite_tests target timeout suites_per_test)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${listed}
            -D TIMEOUT=${timeout} -D SUITES_PER_TEST=${suites_per_test} -P ${CMAKE_SOURCE_DIR}/cmake/ListSuites.cmake
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${listed}\")\n"
    "  include(\"${listed}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
