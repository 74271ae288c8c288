# The account name rule's Unicode tables (users/user_name_tables.inc, checked in so that no build
# needs ICU) must be what Debian's ICU gives: scripts/user-name-tables --check makes them again
# and compares. Registered when ICU's development files are there.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(ICU_TABLES QUIET icu-i18n icu-uc)
endif()
if(ICU_TABLES_FOUND)
  add_test(NAME user_name_tables_current
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/user-name-tables --check)
  set_tests_properties(user_name_tables_current PROPERTIES TIMEOUT 120)
endif()
