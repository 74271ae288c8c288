# Installing and running it like an operator (tests/package/): scripts/run beside a server of the
# machine (label install; it builds the program once more, in its own folder), and the Debian
# package built, linted, installed, run, upgraded, removed and purged on this machine (label
# package; it changes the machine, so it runs only as root with VELTRANE_PACKAGE_TESTS=1).
add_test(NAME run_script COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/run_script.sh)
set_tests_properties(run_script PROPERTIES TIMEOUT 1800 LABELS install
  ENVIRONMENT VELTRANE_RUN_BUILD=${CMAKE_BINARY_DIR}/run-script-test)
add_test(NAME deb_package COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/deb_package.sh)
set_tests_properties(deb_package PROPERTIES TIMEOUT 2400 LABELS package SKIP_RETURN_CODE 77
  RUN_SERIAL TRUE ENVIRONMENT VELTRANE_PACKAGE_OUT=${CMAKE_BINARY_DIR}/package-test)
