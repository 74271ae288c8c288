#!/usr/bin/env bash
# MQTT failover through a two-node RabbitMQ cluster, with mosquitto's command-line clients: a
# QoS 1 subscriber with a persistent session on node b receives every event published at QoS 1
# on node a, and when node a goes away in the middle of the stream, the publisher carries on
# through node b with the same client id and nothing is lost (at least once: duplicates are
# counted, not refused). Two cases, each on a fresh cluster: node a stopped cleanly, with plain
# MQTT; and node a killed (SIGKILL) like a crash, with MQTT over TLS (test CA from
# tests/support/make-test-certs), where the nodes' TLS listeners must also refuse TLS 1.1.
#
# Exits 77 (skipped) where rabbitmq-server is not installed. Prints per case what was sent,
# received, missing and duplicated, and how long the failover took.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cluster=$root/tests/support/rabbitmq-cluster
events=${FAILOVER_EVENTS:-200}

if [ ! -x "${RMQ_SBIN:-/usr/lib/rabbitmq/bin}/rabbitmq-server" ]; then
  echo "SKIPPED: rabbitmq-server is not installed (scripts/install-deps installs it)"
  exit 77
fi
command -v mosquitto_pub >/dev/null || { echo "mosquitto_pub is missing (scripts/install-deps)"; exit 1; }

work=$(mktemp -d /tmp/rabbitmq-failover.XXXXXX)
sub_pid=""
failed=0
cleanup() {
  if [ -n "$sub_pid" ]; then kill "$sub_pid" 2>/dev/null || true; fi
  stop_clusters_and_work
}
trap cleanup EXIT
# shellcheck source=tests/cluster/rabbitmq_common.sh
. "$root/tests/cluster/rabbitmq_common.sh"

certs=$work/certs
"$root/tests/support/make-test-certs" "$certs" >/dev/null

# One QoS 1 PUBLISH with a persistent session; succeeds once the broker has acknowledged it.
publish() {
  timeout 15 mosquitto_pub -h 127.0.0.1 -p "$1" -u "$RMQ_USER" -P "$RMQ_PASSWORD" -c -i "$2" \
    -q 1 -t "$3" -m "$4" "${tls[@]}" 2>>"$case_dir/publisher.err"
}

# The nodes' TLS listener: the test CA's clients get through, TLS 1.1 is refused by the node
# (the client allows TLS 1.1: Debian's OpenSSL would not offer it at its default level).
check_tls_listener() {
  local out
  out=$(echo | timeout 60 openssl s_client -connect "127.0.0.1:$1" -tls1_2 -CAfile "$certs/ca.pem" \
    -verify_return_error 2>&1) || true
  grep -q 'Verify return code: 0 (ok)' <<<"$out" || fail "TLS 1.2 with the test CA failed on port $1: $out"
  out=$(echo | timeout 60 openssl s_client -connect "127.0.0.1:$1" -tls1_1 -cipher 'DEFAULT@SECLEVEL=0' 2>&1) || true
  grep -q 'alert protocol version' <<<"$out" || fail "TLS 1.1 was not refused on port $1: $out"
}

# run_case <name> <stop-node|kill-node> <tcp|tls>
run_case() {
  local name=$1 how=$2 transport=$3
  case_dir=$work/$name
  echo "== $name: node a told to go away ($how) after event $((events / 2)) of at least $events, MQTT over $transport"
  local t0 start_args=() port_a port_b
  [ "$transport" = tcp ] || start_args=(--tls "$certs")
  t0=$(now)
  "$cluster" start "$case_dir" "${start_args[@]}" >"$case_dir.start.log" 2>&1 ||
    { cat "$case_dir.start.log"; fail "cluster did not start"; }
  # shellcheck disable=SC1091
  . "$case_dir/cluster.env"
  echo "cluster of two started in $(since "$t0") s"
  tls=()
  port_a=$RMQ_MQTT_A
  port_b=$RMQ_MQTT_B
  if [ "$transport" = tls ]; then
    tls=(--cafile "$certs/ca.pem")
    port_a=$RMQ_MQTTS_A
    port_b=$RMQ_MQTTS_B
    check_tls_listener "$port_a"
    check_tls_listener "$port_b"
  fi

  local topic="events/$name" sub_id="sub-$name" pub_id="pub-$name" received="$case_dir/received"
  mosquitto_sub -h 127.0.0.1 -p "$port_b" -u "$RMQ_USER" -P "$RMQ_PASSWORD" -c -q 1 \
    -i "$sub_id" -t "$topic" -F '%p' "${tls[@]}" >"$received" 2>"$case_dir/subscriber.err" &
  sub_pid=$!

  # The subscription is in place once a probe published on node a arrives on node b.
  local deadline=$((SECONDS + 60)) probe=0
  until grep -q '^probe-' "$received"; do
    ((SECONDS < deadline)) || fail "no probe crossed from node a to node b within 60 s"
    probe=$((probe + 1))
    publish "$port_a" "$pub_id" "$topic" "probe-$probe" || true
    sleep 0.3
  done
  # The subscription queue lives on the subscriber's node, so node a can go without it.
  "$cluster" ctl "$case_dir" b list_queues name pid | grep -q "^mqtt-subscription-${sub_id}qos1.*<$RMQ_NODE_B\." ||
    fail "the subscription queue is not on node b: $("$cluster" ctl "$case_dir" b list_queues name pid)"

  # Events are numbered 1, 2, ...; node a is told to go away after the first half. The stream
  # goes on until node a has refused one and node b has taken at least as many events as the
  # second half, however long node a takes to go (at most 300 s).
  local i=1 port=$port_a node=a retries=0 on_b=0 first_failure="" failover="-" stopper="" stop_deadline=""
  while ((i <= events)) || [ "$node" = a ] || ((on_b < events / 2)); do
    if ((i == events / 2 + 1)) && [ -z "$stopper" ]; then
      "$cluster" "$how" "$case_dir" a >"$case_dir/stop-a.log" 2>&1 &
      stopper=$!
      stop_deadline=$((SECONDS + 300))
    fi
    if [ -n "$stop_deadline" ] && [ "$node" = a ] && ((SECONDS > stop_deadline)); then
      fail "node a still acknowledged events 300 s after $how"
    fi
    if publish "$port" "$pub_id" "$topic" "event-$i"; then
      if [ -n "$first_failure" ] && [ "$failover" = "-" ]; then failover=$(since "$first_failure"); fi
      [ "$node" = a ] || on_b=$((on_b + 1))
      i=$((i + 1))
      continue
    fi
    # Not acknowledged: publish the same event again, through node b once node a has failed.
    retries=$((retries + 1))
    ((retries <= 20)) || fail "event $i not acknowledged after 20 attempts"
    [ -n "$first_failure" ] || first_failure=$(now)
    port=$port_b
    node=b
    sleep 0.1
  done
  local sent=$((i - 1))
  wait "$stopper" || fail "$how a failed: $(cat "$case_dir/stop-a.log")"

  # Every event arrives, at least once.
  deadline=$((SECONDS + 60))
  until [ "$(grep '^event-' "$received" | sort -u | wc -l)" -ge "$sent" ]; do
    ((SECONDS < deadline)) || break
    kill -0 "$sub_pid" 2>/dev/null || break
    sleep 0.2
  done
  local total unique missing
  total=$(grep -c '^event-' "$received" || true)
  unique=$(grep '^event-' "$received" | sort -u | wc -l)
  missing=$(seq 1 "$sent" | sed 's/^/event-/' | sort | comm -23 - <(grep '^event-' "$received" | sort -u) |
    sed 's/^event-//' | sort -n | tr '\n' ' ')
  echo "sent $sent ($on_b through node b), received $total, unique $unique, duplicates $((total - unique)), missing ${missing:-none};" \
    "publish retries $retries, failover $failover s (first unacknowledged publish to first acknowledged one)"
  kill -0 "$sub_pid" 2>/dev/null || fail "the subscriber on node b lost its connection: $(cat "$case_dir/subscriber.err")"
  [ -z "$missing" ] || fail "events lost: $missing"
  kill "$sub_pid" 2>/dev/null || true
  wait "$sub_pid" 2>/dev/null || true
  sub_pid=""

  t0=$(now)
  "$cluster" stop "$case_dir" >/dev/null
  echo "cluster stopped in $(since "$t0") s"
}

run_case clean-stop stop-node tcp
run_case crash kill-node tls
echo "PASS"
