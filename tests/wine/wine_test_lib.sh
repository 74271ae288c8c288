# Shared by the Wine tests (sourced): the environment of the test run's Wine prefix, free
# loopback ports (tests/support/testenv.sh), an installed runtime in a temporary folder, the executable in console mode with
# its input on a pipe and its output in a file, exact HTTP exchanges, and waits with time limits.
# Every helper fails the test with a message; processes a test started end with it.
set -euo pipefail
# shellcheck source=tests/support/testenv.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/testenv.sh"

if [ -z "${VELTRANE_WINE:-}" ] || [ ! -x "$VELTRANE_WINE" ]; then
  echo "SKIPPED: Wine is not installed here (scripts/install-deps installs it)"
  exit 77
fi

export WINEPREFIX=$VELTRANE_WINE_PREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY

# The whole /api/version reply, byte for byte (as the Linux build's tests expect it).
readonly VERSION_REPLY=$'HTTP/1.1 200 OK\r\ncontent-type:application/json; charset=utf-8\r\nTransfer-Encoding: chunked\r\nAccess-Control-Allow-Origin:*\r\nConnection:close\r\n\r\n25\r\n{ "version":"1.0.0","message": "ok" }\r\n0\r\n\r\n'

work=$(mktemp -d)
server_pid=
started_pids=()

fail() {
  echo "FAIL: $*" >&2
  if [ -n "$server_pid" ] && [ -e "$work/output" ]; then
    echo "--- the executable's output:" >&2
    tr -d '\r' <"$work/output" >&2 || true
  fi
  exit 1
}

end_test() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap end_test EXIT

wine() { "$VELTRANE_WINE" "$@"; }

# wait_for <seconds> <what> <command...>: runs the command every 0.2 s until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  wait_until "$seconds" "$@" || fail "waited ${seconds} s for ${what}"
}

# The executable and the front end copied into a folder, as an operator installs them.
install_runtime() {
  local dir=$1
  mkdir -p "$dir"
  cp "$VELTRANE_WINDOWS_RUNTIME/VeltraneCluster.exe" "$dir/"
  cp -r "$VELTRANE_WINDOWS_RUNTIME/www" "$dir/"
}

# The printed lines so far, without the Windows line ends.
output() { tr -d '\r' <"$work/output"; }
printed() { output | grep -qxF -- "$1"; }

# start_console <http port> <mqtt port> [more arguments]: the executable in console mode in
# $work/run, its standard input on the pipe $work/input (held open in descriptor 5).
start_console() {
  install_runtime "$work/run"
  rm -f "$work/input"
  mkfifo "$work/input"
  (cd "$work/run" && exec "$VELTRANE_WINE" VeltraneCluster.exe -d -h "$1" -m "$2" "${@:3}" \
    <"$work/input" >"$work/output" 2>&1) &
  server_pid=$!
  started_pids+=("$server_pid")
  exec 5>"$work/input"
}

# start_on_free_ports [more arguments]: start_console on two free ports, which it sets as http
# and mqtt, once its broker has started; a start that found a port taken since it was picked is
# ended and tried again on new ones (the test's run folder is made anew for each).
start_on_free_ports() { retry_taken_ports launch_on_free_ports "$@" || fail "the executable did not start"; }
launch_on_free_ports() {
  read -r http mqtt < <(free_ports 2)
  rm -rf "$work/run"
  start_console "$http" "$mqtt" "$@"
  # Wine starts slowly on a loaded machine.
  local status=0
  await_hub "$work/output" "$server_pid" 300 "MQTT broker started on" || status=$?
  if [ "$status" = "$PORT_TAKEN" ]; then
    echo >&5
    wait_exit "$server_pid" 120
  fi
  return "$status"
}

process_ended() { ! kill -0 "$1" 2>/dev/null; }

# wait_exit <pid> <seconds>: sets exit_status once the process (a child of this shell) has ended.
wait_exit() {
  wait_for "$2" "process $1 to end" process_ended "$1"
  exit_status=0
  wait "$1" || exit_status=$?
}

# http_exchange <port> <request bytes>: everything the server sends until it closes.
http_exchange() {
  timeout 30 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "%s" "$2" >&3 && cat <&3' _ "$1" "$2"
}


# Wine's sc.exe: sc_run <arguments> keeps its lines for sc_output (without Windows line ends).
sc_run() { wine sc "$@" </dev/null >"$work/sc" 2>&1; }
sc_output() { tr -d '\r' <"$work/sc"; }
# service_state_is <service> <state>: 1 STOPPED, 2 START_PENDING, 4 RUNNING.
service_state_is() { sc_run query "$1" && sc_output | grep -qE "STATE +: +$2 "; }

# check_service_answers <http port> <mqtt port> <installed index.html>: /api/version byte for
# byte, the front end as installed, and an MQTT publish at QoS 1.
check_service_answers() {
  local reply status
  reply=$(http_exchange "$1" $'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'; echo .)
  [ "${reply%.}" = "$VERSION_REPLY" ] || fail "/api/version replied: $(printf '%q' "${reply%.}")"
  status=$(curl -sS -o "$work/index" -w '%{http_code}' "http://127.0.0.1:$1/")
  [ "$status" = 200 ] && cmp -s "$work/index" "$3" ||
    fail "GET / from the service: status $status, not the installed index.html"
  mosquitto_pub -h 127.0.0.1 -p "$2" -q 1 -t wine/service -m up || fail "no MQTT from the service"
}
