# Shared helpers for the benchmark scripts: free ports, the build, starting this system in a
# temporary folder, and the one-line result format that bench/run gathers into its table.
# Source it: . "$(dirname "$0")/lib.sh"

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_ROOT/build}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Builds the executable and the load generators once.
bench_build() {
  (cd "$BENCH_ROOT" && scripts/build "$BENCH_BUILD" >/dev/null)
}

# With two cores or more, the load generator runs on the first and the servers under test (and
# their measuring clients) on the others, so that the load generator never takes a server's core
# and every peer is measured on the same cores. LOAD_CPU and SERVER_CPU prefix the commands.
LOAD_CPU=()
SERVER_CPU=()
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then
  LOAD_CPU=(taskset -c 0)
  SERVER_CPU=(taskset -c "1-$(($(nproc) - 1))")
fi

# Starts this system in console mode in a fresh folder, prefixed with VC_CPU when set (for
# example VC_CPU=("${SERVER_CPU[@]}")): sets VC_DIR, VC_PID, VC_HTTP, VC_MQTT. Its output goes
# to $VC_DIR/output.log; stop it with vc_stop.
VC_CPU=()
vc_start() {
  VC_DIR=$(mktemp -d)
  VC_HTTP=$(free_port)
  VC_MQTT=$(free_port)
  cp -r "$BENCH_BUILD/runtime/www" "$VC_DIR/www"
  mkfifo "$VC_DIR/stdin"
  # The administrator's password is "bench-admin": the build's default would only allow changing it.
  (cd "$VC_DIR" && VELTRANE_FIRST_ADMIN_DIGEST=5fd6f2db0116d3a00344c504565020a7 \
      exec ${VC_CPU[@]+"${VC_CPU[@]}"} "$BENCH_BUILD/runtime/VeltraneCluster" \
      -d -h "$VC_HTTP" -m "$VC_MQTT" "$@" \
      <"$VC_DIR/stdin" >"$VC_DIR/output.log" 2>&1) &
  VC_PID=$!
  exec {VC_STDIN}>"$VC_DIR/stdin"
  for _ in $(seq 1 300); do
    grep -q "MQTT broker started on" "$VC_DIR/output.log" 2>/dev/null && break
    kill -0 "$VC_PID" 2>/dev/null || break
    sleep 0.1
  done
}

vc_stop() {
  if [ -n "${VC_STDIN:-}" ]; then
    echo >&"$VC_STDIN" || true
    exec {VC_STDIN}>&-
    VC_STDIN=""
  fi
  for _ in $(seq 1 150); do kill -0 "$VC_PID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$VC_PID" 2>/dev/null || true
  wait "$VC_PID" 2>/dev/null || true
}

# One result row for bench/run: result <benchmark> <what> <ours> <peer> <peer name> <unit>
# (peer and peer name may be "-"); prints the ratio ours/peer.
result() {
  local bench=$1 what=$2 ours=$3 peer=$4 peer_name=$5 unit=$6 ratio="-"
  if [ "$peer" != "-" ]; then
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  fi
  printf 'RESULT|%s|%s|%s|%s|%s|%s|%s\n' "$bench" "$what" "$ours" "$peer" "$peer_name" "$ratio" "$unit"
}
