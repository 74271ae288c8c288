# Shared helpers for the benchmark scripts: the build, the cores of the load generator and of
# the servers, and the one-line result format that bench/run gathers into its table. Free ports,
# waits and this system started in a temporary folder (vc_start, vc_stop) come from the test
# environment (tests/support/testenv.sh), which benchmarks share with the tests, as they share
# the peers' helpers beside it (tests/support/); tests never use bench/.
# Source it: . "$(dirname "$0")/lib.sh"

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${BENCH_BUILD:-$BENCH_ROOT/build}
VC_BUILD=$BENCH_BUILD
# shellcheck source=tests/support/testenv.sh
. "$BENCH_ROOT/tests/support/testenv.sh"

# Builds the executable and the load generators once; given target names, only those, the
# executable and its front end.
bench_build() {
  if (($#)); then
    (cd "$BENCH_ROOT" && cmake -S . -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
      cmake --build "$BENCH_BUILD" -j "$(nproc)" --target VeltraneCluster www_runtime "$@" >/dev/null)
  else
    (cd "$BENCH_ROOT" && scripts/build "$BENCH_BUILD" >/dev/null)
  fi
}

# With two cores or more, the load generator runs on the first and the servers under test (and
# their measuring clients) on the others, so that the load generator never takes a server's core
# and every peer is measured on the same cores. LOAD_CPU and SERVER_CPU prefix the commands.
# The cores are those this shell may run on (a benchmark started under taskset keeps to them):
# BENCH_CPUS lists them, the first is the load generator's.
read -r -a BENCH_CPUS <<<"$(/usr/bin/python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
LOAD_CPU=()
SERVER_CPU=()
if [ "${#BENCH_CPUS[@]}" -ge 2 ] && command -v taskset >/dev/null; then
  LOAD_CPU=(taskset -c "${BENCH_CPUS[0]}")
  SERVER_CPU=(taskset -c "$(IFS=,; echo "${BENCH_CPUS[*]:1}")")
fi

# One result row for bench/run: result <benchmark> <what> <ours> <peer> <peer name> <unit>
# (peer and peer name may be "-"); prints the ratio ours/peer.
result() {
  local bench=$1 what=$2 ours=$3 peer=$4 peer_name=$5 unit=$6 ratio="-"
  if [ "$peer" != "-" ]; then
    ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  fi
  printf 'RESULT|%s|%s|%s|%s|%s|%s|%s\n' "$bench" "$what" "$ours" "$peer" "$peer_name" "$ratio" "$unit"
}

# Waits (at most 10 s) until the publisher of the running system has connected to its broker.
vc_await_publisher() {
  for _ in $(seq 1 100); do grep -q "Successful connection to" "$VC_DIR/output.log" && break; sleep 0.1; done
}

# Stream-event load as media servers make it: wrk posts play events for "bench" to
# /api/rtmp/play, a new connection each ("Connection: close").
#   play_post_script <file>                              writes wrk's Lua script
#   wrk_posts <port> <script> <connections> <seconds>    one wrk thread on LOAD_CPU; its report
#   wrk_field <field> <report>                           from the report: requests, rate,
#                                                        non2xx, errors, p50 or p99 (ms)
play_post_script() {
  cat >"$1" <<'LUA'
wrk.method = "POST"
wrk.body = "tcurl=rtmp%3A%2F%2F127.0.0.1%3A1935%2Flive&name=bench&clientid=42"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
LUA
}
wrk_posts() {
  ${LOAD_CPU[@]+"${LOAD_CPU[@]}"} wrk -t1 -c"$3" -d"${4}s" --latency -s "$2" \
    "http://127.0.0.1:$1/api/rtmp/play"
}
wrk_field() {
  awk -v field="$1" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    /Non-2xx or 3xx responses:/ { non2xx = $NF }
    /Socket errors:/ { errors = $0 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END {
      if (field == "requests") print requests + 0
      if (field == "rate") print rate + 0
      if (field == "non2xx") print non2xx + 0
      if (field == "errors") print (errors == "" ? "none" : errors)
      if (field == "p50") printf "%.3f\n", p50
      if (field == "p99") printf "%.3f\n", p99
    }' "$2"
}

# The median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
