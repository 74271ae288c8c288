#!/usr/bin/env bash
# The shell test environment (tests/support/testenv.sh, tls_peers.sh) keeps its promises, with
# the real executable and Debian's mosquitto on loopback: a start whose picked port another
# process took before the program bound it is tried again on new ports (the first pick is made
# to be a port a listener here holds); and tests/ and bench/ stay apart: no test sources, runs or
# links anything of bench/, and benchmarks use nothing of tests/ but tests/support/.
#   tests/support/testenv_test.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
VC_BUILD=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=tests/support/tls_peers.sh
. "$root/tests/support/tls_peers.sh"

work=$(mktemp -d /tmp/testenv-test.XXXXXX)
holder_pid=""
cleanup() {
  vc_stop >/dev/null 2>&1 || true
  mosquitto_tls_stop
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  rm -rf "$work" "${VC_DIR:-}"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

echo "-- tests/ and bench/ apart"
uses_bench=$(grep -rnE '(\$root|\$\{?PROJECT_SOURCE_DIR\}?|\.\./\.\.|BENCH_ROOT)/bench/|(^|[;&(|] *)(\.|source) +"?bench/|#include "bench/|TARGET_FILE:[a-z_]*bench' \
  "$root/tests" --exclude-dir=node_modules --exclude=testenv_test.sh || true)
[ -z "$uses_bench" ] || fail "tests use bench/: $uses_bench"
uses_tests=$(grep -rnoE 'tests/[a-z_]+/' "$root/bench" | grep -v ':tests/support/$' || true)
[ -z "$uses_tests" ] || fail "benchmarks use tests/ beyond tests/support/: $uses_tests"

# A listener on a port of its own, to stand for the process that took a picked port.
read -r held < <(free_ports 1)
hold_port "$held" "$work/holder" || { echo "the port holder did not listen"; exit 1; }
holder_pid=$HOLDER_PID

# The next pick of free_ports starts with the held port, once.
eval "real_$(declare -f free_ports)"
free_ports() {
  if [ ! -e "$work/picked" ]; then
    touch "$work/picked"
    local rest
    rest=$(real_free_ports "$((${1:-1} - 1))")
    echo "$held${rest:+ $rest}"
  else
    real_free_ports "$@"
  fi
}

echo "-- the executable's first ports taken: port $held"
vc_start 2>"$work/vc.err"
[ "$VC_HTTP" != "$held" ] || fail "vc_start kept the taken port"
grep -q "was taken before it was bound" "$work/vc.err" || fail "the taken port was never tried"
[ "$(curl -s --max-time 10 "http://127.0.0.1:$VC_HTTP/api/version")" = '{ "version":"1.0.0","message": "ok" }' ] ||
  fail "no /api/version after the retry: $(cat "$VC_DIR/output.log")"
vc_stop
rm -rf "$VC_DIR"

echo "-- mosquitto's first port taken"
rm -f "$work/picked"
"$root/tests/support/make-test-certs" "$work/certs" >/dev/null
mosquitto_tls_start "$work/certs" "$work" 2>"$work/mosquitto.err" || fail "mosquitto_tls_start: $(cat "$work/mosquitto.err")"
[ "${MOSQUITTO_TLS_PORT:-$held}" != "$held" ] || fail "mosquitto kept the taken port"
grep -q "was taken before it was bound" "$work/mosquitto.err" || fail "the taken port was never tried"
mosquitto_tls_stop

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "PASS"
