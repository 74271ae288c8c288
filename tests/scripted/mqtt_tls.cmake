# MQTT over TLS on the real executable, with mosquitto's clients and openssl s_client (label tls).
find_program(BASH_EXECUTABLE bash REQUIRED)
add_test(NAME mqtt_tls
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/mqtt_tls.sh ${CMAKE_BINARY_DIR})
set_tests_properties(mqtt_tls PROPERTIES TIMEOUT 300 LABELS tls)
