# Shell tests of the external peers the publisher and the TLS listeners are tested against
# (tests/cluster/): the TLS test material checked against Debian's nginx and mosquitto (label
# tls).
find_program(BASH_EXECUTABLE bash REQUIRED)

add_test(NAME tls_test_material
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/tls_material.sh)
set_tests_properties(tls_test_material PROPERTIES TIMEOUT 120 LABELS tls)
