#!/usr/bin/env bash
# The hub publishing into a two-node RabbitMQ cluster: the real executable, with its embedded
# broker off, publishes stream events through node a (publisher_servers lists a, then b) with a
# persistent session; a persistent QoS 1 subscriber on node b receives every event posted. Node
# a goes away in the middle of a stream of events; the hub fails over to node b and every event
# it answered "ok" arrives, at least once (duplicates counted and printed). Two cases, each on a
# fresh cluster: node a stopped cleanly over plain MQTT, and node a killed (SIGKILL) over MQTT
# with TLS (ssl:// with the test CA from tests/support/make-test-certs).
#
#   tests/cluster/hub_rabbitmq_failover.sh <executable> <runtime www folder>
#
# Exits 77 (skipped) where rabbitmq-server is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cluster=$root/tests/support/rabbitmq-cluster
executable=$1
www=$2
events=${FAILOVER_EVENTS:-300}

if [ ! -x "${RMQ_SBIN:-/usr/lib/rabbitmq/bin}/rabbitmq-server" ]; then
  echo "SKIPPED: rabbitmq-server is not installed (scripts/install-deps installs it)"
  exit 77
fi
for tool in mosquitto_sub curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done

# shellcheck source=tests/support/testenv.sh
. "$root/tests/support/testenv.sh"
VC_EXECUTABLE=$executable
VC_WWW=$www

work=$(mktemp -d /tmp/hub-rabbitmq.XXXXXX)
sub_pid=""
failed=0
stop_hub() {
  [ -n "${VC_DIR:-}" ] || return 0
  vc_stop
  rm -rf "$VC_DIR"
  VC_DIR=""
}
cleanup() {
  stop_hub
  if [ -n "$sub_pid" ]; then kill "$sub_pid" 2>/dev/null || true; fi
  stop_clusters_and_work
}
trap cleanup EXIT
# shellcheck source=tests/cluster/rabbitmq_common.sh
. "$root/tests/cluster/rabbitmq_common.sh"

certs=$work/certs
"$root/tests/support/make-test-certs" "$certs" >/dev/null

# Posts stream event $1 ("ev<n>") to the hub; succeeds when it answered ok.
post_event() {
  curl -s --max-time 10 -d "name=ev$1" "http://127.0.0.1:$hub_http/api/rtmp/stop" | grep -q '"ok"'
}

# run_case <name> <stop-node|kill-node> <tcp|tls>
run_case() {
  local name=$1 how=$2 transport=$3
  case_dir=$work/$name
  echo "== $name: node a told to go away ($how) after event $((events / 2)) of $events, MQTT over $transport"
  local t0 start_args=() servers port_b sub_tls=()
  [ "$transport" = tcp ] || start_args=(--tls "$certs")
  t0=$(now)
  "$cluster" start "$case_dir" "${start_args[@]}" >"$case_dir.start.log" 2>&1 ||
    { cat "$case_dir.start.log"; fail "cluster did not start"; }
  # shellcheck disable=SC1091
  . "$case_dir/cluster.env"
  echo "cluster of two started in $(since "$t0") s"
  if [ "$transport" = tls ]; then
    servers="ssl://127.0.0.1:$RMQ_MQTTS_A,ssl://127.0.0.1:$RMQ_MQTTS_B"
    port_b=$RMQ_MQTTS_B
    sub_tls=(--cafile "$certs/ca.pem")
  else
    servers="tcp://127.0.0.1:$RMQ_MQTT_A,tcp://127.0.0.1:$RMQ_MQTT_B"
    port_b=$RMQ_MQTT_B
  fi

  local received=$case_dir/received
  mosquitto_sub -h 127.0.0.1 -p "$port_b" -u "$RMQ_USER" -P "$RMQ_PASSWORD" -c -q 1 \
    -i "sub-$name" -t 'rtmp/#' -F '%t %p' "${sub_tls[@]}" >"$received" 2>"$case_dir/subscriber.err" &
  sub_pid=$!

  # The hub: no broker of its own, the cluster's user, its password in a file.
  printf '%s\n' "$RMQ_PASSWORD" >"$case_dir/publisher-password"
  chmod 600 "$case_dir/publisher-password"
  cat >"$case_dir/hub.conf" <<CONF
embedded_broker = off
publisher_servers = $servers
publisher_ca_file = $certs/ca.pem
publisher_user = $RMQ_USER
publisher_password_file = $case_dir/publisher-password
publisher_client_id = hub-$name
CONF
  VC_CONF=$case_dir/hub.conf vc_start
  local hub_dir=$VC_DIR
  hub_http=$VC_HTTP
  local deadline=$((SECONDS + 60))
  until grep -q "Successful connection to one of" "$hub_dir/output.log"; do
    ((SECONDS < deadline)) || fail "the hub did not connect to node a: $(cat "$hub_dir/output.log")"
    kill -0 "$VC_PID" 2>/dev/null || fail "the hub ended: $(cat "$hub_dir/output.log")"
    sleep 0.2
  done

  # The subscription is in place once a probe posted to the hub arrives on node b.
  local probe=0
  deadline=$((SECONDS + 60))
  until grep -q '^rtmp/stop/probe' "$received"; do
    ((SECONDS < deadline)) || fail "no probe crossed from the hub to node b within 60 s"
    probe=$((probe + 1))
    curl -s --max-time 10 -d "name=probe$probe" "http://127.0.0.1:$hub_http/api/rtmp/stop" >/dev/null
    sleep 0.3
  done

  # Events go on while node a goes away, and for as many again once it has gone.
  local i=1 stopper="" refused=0 gone_at=0 failover_started=""
  deadline=$((SECONDS + 300))
  while ((i <= events)) || ((gone_at == 0)) || ((i < gone_at + events / 2)); do
    ((SECONDS < deadline)) || fail "node a did not go within 300 s: $(cat "$case_dir/stop-a.log")"
    if ((i == events / 2 + 1)) && [ -z "$stopper" ]; then
      "$cluster" "$how" "$case_dir" a >"$case_dir/stop-a.log" 2>&1 &
      stopper=$!
      failover_started=$(now)
    fi
    if [ -n "$stopper" ] && ((gone_at == 0)) && ! kill -0 "$stopper" 2>/dev/null; then
      gone_at=$i
    fi
    post_event "$i" || refused=$((refused + 1))
    i=$((i + 1))
    sleep 0.02
  done
  local posted=$((i - 1))
  wait "$stopper" || fail "$how a failed: $(cat "$case_dir/stop-a.log")"
  ((refused == 0)) || fail "$refused events were not answered ok"

  # Every event arrives, at least once.
  deadline=$((SECONDS + 120))
  until [ "$(grep '^rtmp/stop/ev' "$received" | sort -u | wc -l)" -ge "$posted" ]; do
    ((SECONDS < deadline)) || break
    kill -0 "$sub_pid" 2>/dev/null || break
    sleep 0.2
  done
  sleep 0.5
  local total unique missing foreign
  total=$(grep -c '^rtmp/stop/ev' "$received" || true)
  unique=$(grep '^rtmp/stop/ev' "$received" | sort -u | wc -l)
  missing=$(seq 1 "$posted" | sed 's/^/ev/' | sort | comm -23 - <(grep '^rtmp/stop/ev' "$received" |
    sed 's/^rtmp\/stop\/\([^ ]*\) .*/\1/' | sort -u) | sed 's/^ev//' | sort -n | tr '\n' ' ')
  # Each copy carries its own payload.
  foreign=$(grep '^rtmp/stop/ev' "$received" | awk '{ n = substr($1, 11); if ($0 != $1 "  {\"name\" : \"" n "\"}") ++bad } END { print bad + 0 }')
  echo "RESULT case=$name posted=$posted received=$total unique=$unique duplicates=$((total - unique))" \
    "missing=${missing:-none} foreign=$foreign after_node_a_gone=$((posted - gone_at + 1))" \
    "seconds_from_${how}_to_all_delivered=$(since "$failover_started")"
  grep -E 'Connection lost|Successful connection' "$hub_dir/output.log" | sed 's/^/  hub: /'
  kill -0 "$sub_pid" 2>/dev/null || fail "the subscriber on node b lost its connection: $(cat "$case_dir/subscriber.err")"
  [ -z "$missing" ] || fail "events lost: $missing"
  ((foreign == 0)) || fail "$foreign messages carried other bytes"
  kill "$sub_pid" 2>/dev/null || true
  wait "$sub_pid" 2>/dev/null || true
  sub_pid=""
  stop_hub

  t0=$(now)
  "$cluster" stop "$case_dir" >/dev/null
  echo "cluster stopped in $(since "$t0") s"
}

run_case clean-stop stop-node tcp
run_case crash kill-node tls
echo "PASS"
