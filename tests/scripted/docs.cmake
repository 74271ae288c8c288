# The manual's commands are run by a test or a script, and its settings table matches the
# packaged settings file (tests/docs/).
add_test(NAME manual_commands COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/manual_commands.sh)
set_tests_properties(manual_commands PROPERTIES TIMEOUT 120 LABELS docs)
