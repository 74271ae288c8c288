# Shell tests of the external peers the publisher and the TLS listeners are tested against
# (tests/cluster/): MQTT failover through a two-node RabbitMQ cluster (label rabbitmq; skipped
# where rabbitmq-server is not installed), and the TLS test material checked against Debian's
# nginx and mosquitto (label tls), and the spool's kill test with the cluster as its broker.
find_program(BASH_EXECUTABLE bash REQUIRED)

add_test(NAME rabbitmq_cluster_failover
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/rabbitmq_failover.sh)
set_tests_properties(rabbitmq_cluster_failover PROPERTIES
  TIMEOUT 900
  LABELS rabbitmq
  SKIP_RETURN_CODE 77)

add_test(NAME tls_test_material
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/tls_material.sh)
set_tests_properties(tls_test_material PROPERTIES TIMEOUT 120 LABELS tls)

add_test(NAME hub_rabbitmq_failover
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/hub_rabbitmq_failover.sh
                 $<TARGET_FILE:VeltraneCluster> ${VELTRANE_RUNTIME_DIR}/www)
set_tests_properties(hub_rabbitmq_failover PROPERTIES
  TIMEOUT 900
  LABELS rabbitmq
  SKIP_RETURN_CODE 77)

add_test(NAME spool_kill_rabbitmq
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/spool_kill_rabbitmq.sh
                 $<TARGET_FILE:publisher_integrity_test>)
set_tests_properties(spool_kill_rabbitmq PROPERTIES
  TIMEOUT 900
  LABELS rabbitmq
  SKIP_RETURN_CODE 77)

# The runbook's PostgreSQL steps (docs/OPERATING.md): a replica, failover, a two-host connection
# string and a dump, on loopback as an unprivileged user (labels docs, the manual's commands, and
# postgres).
add_test(NAME postgres_runbook
         COMMAND ${BASH_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/cluster/postgres_runbook.sh)
set_tests_properties(postgres_runbook PROPERTIES
  TIMEOUT 300
  LABELS "docs;postgres"
  SKIP_RETURN_CODE 77)
