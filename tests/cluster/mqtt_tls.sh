#!/usr/bin/env bash
# MQTT over TLS (setting mqtt_tls_port) on the real executable, with the real clients:
# mosquitto_pub and mosquitto_sub with --cafile, openssl s_client. A good certificate works;
# a wrong CA, plain MQTT on the TLS port and TLS 1.0/1.1 are refused, each shown to be the
# server's refusal by a control that differs only in the one thing refused; the -u login holds
# over TLS as over TCP.
#   tests/cluster/mqtt_tls.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
VC_BUILD=$(cd "${1:-$root/build}" && pwd)
for tool in openssl mosquitto_pub mosquitto_sub; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)"; exit 1; }
done
# shellcheck source=tests/support/testenv.sh
. "$root/tests/support/testenv.sh"

work=$(mktemp -d /tmp/mqtt-tls.XXXXXX)
cleanup() {
  vc_stop >/dev/null 2>&1 || true
  rm -rf "$work" "${VC_DIR:-}"
}
trap cleanup EXIT
certs=$work/certs
"$root/tests/support/make-test-certs" "$certs" >/dev/null
failures=0

# shellcheck source=tests/cluster/checks.sh
. "$root/tests/cluster/checks.sh"

export VELTRANE_TLS_CERT_FILE=$certs/server.pem VELTRANE_TLS_KEY_FILE=$certs/server.key
# The TLS port too is picked free: a start that finds it taken is tried again on new ports.
start_with_tls() {
  tls_port=$(free_port)
  VELTRANE_MQTT_TLS_PORT=$tls_port vc_start -u tls-user tls-secret
  wait_until 10 grep -q "MQTT over TLS" "$VC_DIR/output.log" || return 1
  grep -q "MQTT over TLS started on" "$VC_DIR/output.log" && return 0
  grep -q "MQTT over TLS cannot listen" "$VC_DIR/output.log" || return 1
  vc_stop
  rm -rf "$VC_DIR"
  return "$PORT_TAKEN"
}
retry_taken_ports start_with_tls || { echo "no MQTT over TLS listener:"; cat "$VC_DIR/output.log"; exit 1; }

login=(-u tls-user -P tls-secret)
mqtt_pub() { timeout 20 mosquitto_pub -h "$1" -p "$2" -q 1 -t tls/check -m hello "${@:3}"; }
old_tls() { echo | timeout 20 openssl s_client -connect "127.0.0.1:$1" "-$2" -cipher 'DEFAULT@SECLEVEL=0'; }
good_tls() { echo | timeout 20 openssl s_client -connect "127.0.0.1:$1" "-$2" -CAfile "${3:-$certs/ca.pem}" -verify_return_error; }

echo "-- MQTT over TLS on $tls_port"
# Retained, so that the subscriber gets it whenever its subscription is in place.
check "mosquitto_pub trusting the test CA publishes" 0 '^$' mqtt_pub 127.0.0.1 "$tls_port" --cafile "$certs/ca.pem" "${login[@]}" -r
timeout 20 mosquitto_sub -h 127.0.0.1 -p "$tls_port" --cafile "$certs/ca.pem" "${login[@]}" -t tls/check -C 1 >"$work/received" 2>&1 || true
check "mosquitto_sub trusting the test CA receives it" 0 '^hello$' cat "$work/received"
timeout 20 mosquitto_sub -h 127.0.0.1 -p "$VC_MQTT" "${login[@]}" -t tls/check -C 1 >"$work/plain-received" 2>&1 || true
check "a plain TCP subscriber of the same broker receives it too" 0 '^hello$' cat "$work/plain-received"
check "localhost matches the certificate's name" 0 '^$' mqtt_pub localhost "$tls_port" --cafile "$certs/ca.pem" "${login[@]}"
check "a wrong password is refused over TLS as over TCP" fail 'not authori[sz]ed|bad user name or password' mqtt_pub 127.0.0.1 "$tls_port" --cafile "$certs/ca.pem" -u tls-user -P wrong
check "trusting the wrong CA is refused" fail 'TLS error|certificate verify failed' mqtt_pub 127.0.0.1 "$tls_port" --cafile "$certs/wrong-ca.pem" "${login[@]}"
check "plain MQTT on the TLS port gets no CONNACK" fail 'connection was lost|Protocol error|Connection refused' mqtt_pub 127.0.0.1 "$tls_port" "${login[@]}"
check "control: plain MQTT on the plain port works" 0 '^$' mqtt_pub 127.0.0.1 "$VC_MQTT" "${login[@]}"

echo "-- protocol versions (openssl s_client) on $tls_port"
for version in tls1_2 tls1_3; do
  check "$version accepted with the test CA" 0 'Verify return code: 0 \(ok\)' good_tls "$tls_port" "$version"
done
check "the wrong CA fails verification" fail 'certificate verify failed' good_tls "$tls_port" tls1_2 "$certs/wrong-ca.pem"
for version in tls1 tls1_1; do
  check "$version refused by the server (alert 70)" fail 'alert protocol version' old_tls "$tls_port" "$version"
done

echo "-- the broker goes on after every refusal"
check "a good client still publishes" 0 '^$' mqtt_pub 127.0.0.1 "$tls_port" --cafile "$certs/ca.pem" "${login[@]}"

vc_stop
if grep -E "ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:" "$VC_DIR/output.log"; then
  failures=$((failures + 1))
fi
if ((failures)); then
  echo "$failures checks failed"
  echo "server output:"
  cat "$VC_DIR/output.log"
  exit 1
fi
echo "PASS"
