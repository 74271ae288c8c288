#!/usr/bin/env bash
# The spool's kill test against a two-node RabbitMQ cluster: the hub (embedded broker off) is
# killed -9 at random moments, 20 times, while events arrive at 1,000 a second, and started again
# in the same folder each time; it publishes to node a (through the test's relay, closed in every
# other run), a persistent QoS 1 subscriber listens on node b. Every event answered "ok" arrives
# at least once; the test prints the duplicates. It is publisher_integrity_test's kill case
# (tests/integration/publisher_integrity_test.cpp) with the cluster as its broker.
#
#   tests/cluster/spool_kill_rabbitmq.sh <publisher_integrity_test executable>
#
# Exits 77 (skipped) where rabbitmq-server is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cluster=$root/tests/support/rabbitmq-cluster
test_binary=$1

if [ ! -x "${RMQ_SBIN:-/usr/lib/rabbitmq/bin}/rabbitmq-server" ]; then
  echo "SKIPPED: rabbitmq-server is not installed (scripts/install-deps installs it)"
  exit 77
fi
work=$(mktemp -d /tmp/spool-kill-rabbitmq.XXXXXX)
failed=0
trap stop_clusters_and_work EXIT
# shellcheck source=tests/cluster/rabbitmq_common.sh
. "$root/tests/cluster/rabbitmq_common.sh"

t0=$(now)
"$cluster" start "$work/cluster" >"$work/cluster.start.log" 2>&1 ||
  { cat "$work/cluster.start.log"; fail "cluster did not start"; }
# shellcheck disable=SC1091
. "$work/cluster/cluster.env"
echo "cluster of two started in $(since "$t0") s"
VELTRANE_KILL_TEST_BROKER_PORT=$RMQ_MQTT_A VELTRANE_KILL_TEST_SUBSCRIBER_PORT=$RMQ_MQTT_B \
  VELTRANE_KILL_TEST_USER=$RMQ_USER VELTRANE_KILL_TEST_PASSWORD=$RMQ_PASSWORD \
  "$test_binary" --gtest_filter='PublisherIntegrityTest.EveryAcceptedEventSurvivesKillsOfTheHub' ||
  fail "events were lost"
echo "PASS"
