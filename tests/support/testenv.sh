# The shell scripts' test environment, sourced by the tests' scripts (tests/) and the benchmarks
# (bench/lib.sh): free loopback ports, waits with time limits, starts that survive a port being
# taken between its pick and its bind, and this system started in a temporary folder (vc_start).
# It runs in the sourcing shell, in its shell's own process, and defines functions only; nothing
# here ends the caller.
#   . "$root/tests/support/testenv.sh"

# free_ports [count=1]: that many distinct TCP ports on 127.0.0.1, on one line, that were free
# a moment ago (held together while picked, so never the same one twice). Another process may
# take one before the program bound it: start with retry_taken_ports.
free_ports() {
  /usr/bin/python3 - "${1:-1}" <<'EOF'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
EOF
}
free_port() { free_ports 1; }

# The status a start function returns when a port it picked was taken before its program bound
# it (EX_TEMPFAIL): retry_taken_ports then tries again on new ports.
PORT_TAKEN=75

# retry_taken_ports <start command...>: runs the command (a function that picks its ports with
# free_ports and starts its program) until it returns anything but PORT_TAKEN, at most five
# times; its last status. A start that fails for another reason is not tried again.
retry_taken_ports() {
  local attempt status
  for attempt in 1 2 3 4 5; do
    status=0
    "$@" || status=$?
    [ "$status" = "$PORT_TAKEN" ] || return "$status"
    echo "a picked port was taken before it was bound (attempt $attempt of 5); new ports" >&2
  done
  return "$PORT_TAKEN"
}

# wait_until <seconds> <command...>: runs the command every 0.2 s until it succeeds; 1 once the
# seconds have passed without.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# hold_port <port> <file>: a listener on 127.0.0.1:<port> in the background for at most
# 600 s, standing for another process that took the port; sets HOLDER_PID (the caller ends it)
# once it listens ("listening" in the file).
hold_port() {
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(600)' "$1" >"$2" &
  HOLDER_PID=$!
  wait_until 30 grep -q listening "$2"
}

# Whether something accepts TCP connections on 127.0.0.1:<port>.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# hub_port_taken <output file>: whether the hub's output says that one of its ports was taken
# (the web server's or the MQTT broker's listener could not be opened).
hub_port_taken() { grep -q -e "Failed to create listener" -e "MQTT mg_bind(" "$1" 2>/dev/null; }

# await_hub <output file> <pid> <seconds> [ready line...]: waits for the hub started as <pid>
# to print one of the ready lines (by default the broker's start, or the note that it is off):
# 0 once it did, PORT_TAKEN when it said a port was taken (it still waits for its console line
# then: the caller stops it as usual), 1 when it ended otherwise or the time ran out.
await_hub() {
  local output=$1 pid=$2 seconds=$3
  shift 3
  local ready=("$@") patterns=() line
  ((${#ready[@]})) || ready=("MQTT broker started on" "Embedded MQTT broker off")
  for line in "${ready[@]}"; do patterns+=(-e "$line"); done
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    grep -q -F "${patterns[@]}" "$output" 2>/dev/null && return 0
    hub_port_taken "$output" && return "$PORT_TAKEN"
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

VC_BUILD=${VC_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
# vc_start [options]: this system, from the build folder VC_BUILD (by default build/ of the
# clone), in console mode in a fresh folder on free ports (new ones when a picked port was taken
# before it bound it), prefixed with VC_CPU when set (for example VC_CPU=("${SERVER_CPU[@]}")):
# sets VC_DIR, VC_PID, VC_HTTP, VC_MQTT, and returns once it has started (or ended, or after
# 30 s). Its output goes to $VC_DIR/output.log; stop it with vc_stop. Settings can come from
# VELTRANE_<KEY> variables in its environment; with embedded_broker off, VC_MQTT stays closed.
# VC_EXECUTABLE and VC_WWW name another executable and front end than the build's, VC_CONF a
# settings file to copy into the folder as its veltrane.conf.
VC_CPU=()
vc_start() {
  VC_DIR=$(mktemp -d)
  cp -r "${VC_WWW:-$VC_BUILD/runtime/www}" "$VC_DIR/www"
  [ -z "${VC_CONF:-}" ] || cp "$VC_CONF" "$VC_DIR/veltrane.conf"
  retry_taken_ports vc_launch "$@" || true
}
# One start on new ports; PORT_TAKEN (after stopping it) when one was taken in between.
vc_launch() {
  read -r VC_HTTP VC_MQTT < <(free_ports 2)
  rm -f "$VC_DIR/stdin"
  mkfifo "$VC_DIR/stdin"
  # The administrator's password is "bench-admin": the build's default would only allow changing it.
  (cd "$VC_DIR" && VELTRANE_FIRST_ADMIN_DIGEST=5fd6f2db0116d3a00344c504565020a7 \
      exec ${VC_CPU[@]+"${VC_CPU[@]}"} "${VC_EXECUTABLE:-$VC_BUILD/runtime/VeltraneCluster}" \
      -d -h "$VC_HTTP" -m "$VC_MQTT" "$@" \
      <"$VC_DIR/stdin" >"$VC_DIR/output.log" 2>&1) &
  VC_PID=$!
  exec {VC_STDIN}>"$VC_DIR/stdin"
  local status=0
  await_hub "$VC_DIR/output.log" "$VC_PID" 30 || status=$?
  [ "$status" = "$PORT_TAKEN" ] && vc_stop
  return "$status"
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

