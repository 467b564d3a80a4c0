# Tests that run code on more than one thread carry the label "threads"; the
# ThreadSanitizer build builds the target threaded_tests and runs only them
# (ctest -L threads). morvane_threaded_test(TARGET) labels the tests of a
# GoogleTest executable; an end-to-end test adds the label itself and makes
# threaded_tests depend on the program it runs.
add_custom_target(threaded_tests)
function(morvane_threaded_test target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${MORVANE_TEST_PROPERTIES} LABELS threads)
  add_dependencies(threaded_tests ${target})
endfunction()
