# The shell test environment that the tests' scripts and the benchmarks share
# (tests/support/testenv.sh): starts tried again when a picked port was taken, and tests/ and
# bench/ kept apart.
add_test(NAME test_environment
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/testenv_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(test_environment PROPERTIES TIMEOUT 120)
