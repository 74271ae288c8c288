#!/usr/bin/env bash
# The TLS test material (tests/support/make-test-certs) and the TLS peers the benchmarks use
# (tests/support/tls_peers.sh) work as the TLS tests assume, checked with the real clients those tests
# use: curl --cacert, mosquitto_pub/sub --cafile and openssl s_client against Debian's nginx and
# mosquitto. Each refusal is shown to be the server's (or the name check's) by a control that
# differs only in the one thing refused.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in openssl curl mosquitto mosquitto_pub nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done

work=$(mktemp -d /tmp/tls-material.XXXXXX)
server_pid=""
cleanup() {
  mosquitto_tls_stop
  nginx_tls_stop
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/support/tls_peers.sh
. "$root/tests/support/tls_peers.sh"

certs=$work/certs
"$root/tests/support/make-test-certs" "$certs" >/dev/null
failures=0

# shellcheck source=tests/cluster/checks.sh
. "$root/tests/cluster/checks.sh"

# s_client with the old protocol versions enabled on the client side: Debian's OpenSSL refuses
# TLS 1.0/1.1 by itself at its default security level, which would prove nothing.
old_tls() { echo | timeout 15 openssl s_client -connect "127.0.0.1:$1" "-$2" -cipher 'DEFAULT@SECLEVEL=0' "${@:3}"; }
# good_tls <port> <version> [CA file]
good_tls() { echo | timeout 15 openssl s_client -connect "127.0.0.1:$1" "-$2" -CAfile "${3:-$certs/ca.pem}" -verify_return_error; }
mqtt_pub() { timeout 15 mosquitto_pub -h "$1" -p "$2" -q 1 -t material -m hello "${@:3}"; }

mosquitto_tls_start "$certs" "$work"
nginx_tls_start "$certs" "$work" '{"ok":true}'
n=$NGINX_TLS_PORT
m=$MOSQUITTO_TLS_PORT

echo "-- nginx (HTTPS on $n)"
check "curl trusting the test CA gets the reply" 0 '^\{"ok":true\}$' curl -m 15 -sS --cacert "$certs/ca.pem" "https://127.0.0.1:$n/"
check "curl to localhost matches the certificate's name" 0 '^\{"ok":true\}$' curl -m 15 -sS --cacert "$certs/ca.pem" "https://localhost:$n/"
check "curl trusting the wrong CA refuses the server (exit 60)" fail 'curl: \(60\)' curl -m 15 -sS --cacert "$certs/wrong-ca.pem" "https://127.0.0.1:$n/"
check "plain HTTP on the HTTPS port gets 400" 0 'plain HTTP request was sent to HTTPS port' curl -m 15 -sS "http://127.0.0.1:$n/"

echo "-- mosquitto (MQTT over TLS on $m)"
# Retained, so that the subscriber gets it whenever its subscription is in place.
check "mosquitto_pub trusting the test CA publishes" 0 '^$' mqtt_pub 127.0.0.1 "$m" --cafile "$certs/ca.pem" -r
timeout 20 mosquitto_sub -h 127.0.0.1 -p "$m" --cafile "$certs/ca.pem" -t material -C 1 >"$work/received" 2>&1 || true
check "mosquitto_sub trusting the test CA receives it" 0 '^hello$' cat "$work/received"
check "mosquitto_pub to localhost matches the certificate's name" 0 '^$' mqtt_pub localhost "$m" --cafile "$certs/ca.pem"
check "mosquitto_pub trusting the wrong CA is refused" fail 'TLS error' mqtt_pub 127.0.0.1 "$m" --cafile "$certs/wrong-ca.pem"
check "plain MQTT on the TLS port gets no CONNACK" fail 'connection was lost|Protocol error' mqtt_pub 127.0.0.1 "$m"

echo "-- protocol versions (openssl s_client)"
for port in "$n" "$m"; do
  for version in tls1_2 tls1_3; do
    check "$version accepted on $port with the test CA" 0 'Verify return code: 0 \(ok\)' good_tls "$port" "$version"
  done
  check "the wrong CA fails verification on $port" fail 'certificate verify failed' \
    good_tls "$port" tls1_2 "$certs/wrong-ca.pem"
  for version in tls1 tls1_1; do
    check "$version refused by the server on $port (alert 70)" fail 'alert protocol version' old_tls "$port" "$version"
  done
done
# Control: the same client completes a TLS 1.1 handshake with a server that allows it.
port=$(free_port)
openssl s_server -accept "127.0.0.1:$port" -cert "$certs/server.pem" -key "$certs/server.key" -tls1_1 \
  -cipher 'DEFAULT@SECLEVEL=0' -naccept 1 -quiet </dev/null >/dev/null 2>&1 &
server_pid=$!
tls_peer_wait "$port" "$server_pid"
check "control: that client speaks TLS 1.1 to a server that allows it" 0 'Protocol *: TLSv1\.1' old_tls "$port" tls1_1
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo "-- a certificate for another name"
mosquitto_tls_stop
TLS_PEER_CERT=other-name mosquitto_tls_start "$certs" "$work"
check "mosquitto_pub refuses a test-CA certificate for another name" fail 'TLS error' \
  mqtt_pub 127.0.0.1 "$MOSQUITTO_TLS_PORT" --cafile "$certs/ca.pem"
check "control: without the name check it connects" 0 '^$' \
  mqtt_pub 127.0.0.1 "$MOSQUITTO_TLS_PORT" --cafile "$certs/ca.pem" --insecure

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "PASS"
