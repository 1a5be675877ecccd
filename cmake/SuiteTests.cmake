# The C++ tests as ctest sees them: one test a suite, each run in a process of its own. A
# process per test spent more time starting (loading every library, and under the
# sanitizers registering every global) than most tests take; the tests of one suite share
# their process the way they do when the test program is run by hand.
#
# orrerium_suite_tests(<target> <timeout>) lists the suites of <target> after each build of
# it and gives ctest one test per suite, named as the suite, that runs `--gtest_filter=<suite>.*`.
function(orrerium_suite_tests target timeout)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D OUTPUT=${listed}
            -D TIMEOUT=${timeout} -P ${CMAKE_SOURCE_DIR}/cmake/ListSuites.cmake
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${listed}\")\n"
    "  include(\"${listed}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
