#!/usr/bin/env bash
# The Windows executable as a service of Wine's service manager, registered and driven with
# sc.exe and net.exe as an operator does on Windows: it reaches RUNNING, serves /api/version and
# the front end from the folder of its executable (where it also keeps data.db), answers MQTT,
# then stops cleanly on a stop request (STOPPED, its process ended, its ports closed).
source "$(dirname "$0")/wine_test_lib.sh"

readonly service=VeltraneService
dir=$work/service
install_runtime "$dir"
read -r http mqtt < <(free_ports)
windows_path="Z:${dir//\//\\}\\VeltraneCluster.exe"

# sc_run <arguments>: wine sc.exe, its lines (without Windows line ends) in $work/sc.
sc_run() { wine sc "$@" </dev/null >"$work/sc" 2>&1; }
sc_output() { tr -d '\r' <"$work/sc"; }
state_is() { sc_run query "$service" && sc_output | grep -qE "STATE +: +$1 "; }
# The pids of processes started from this test's folder (the service), by their command line.
service_pids() { pgrep -f -- "$(printf '%s' "${dir//\//\\}" | sed 's/[][\\.*^$]/\\&/g')" || true; }
remove_service() {
  local pid
  for pid in $(service_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  sc_run delete "$service" || true
}
trap 'remove_service; end_test' EXIT

sc_run create "$service" binPath= "\"$windows_path\" -h $http -m $mqtt" start= demand ||
  fail "sc create: $(sc_output)"
echo "sc create: $(sc_output)"
wine net start "$service" </dev/null >"$work/net" 2>&1 || true
echo "net start: $(tr -d '\r' <"$work/net")"
wait_for 300 "the service to report RUNNING" state_is 4
sc_output

reply=$(http_exchange "$http" $'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'; echo .)
[ "${reply%.}" = "$VERSION_REPLY" ] || fail "/api/version replied: $(printf '%q' "${reply%.}")"
status=$(curl -sS -o "$work/index" -w '%{http_code}' "http://127.0.0.1:$http/")
[ "$status" = 200 ] && cmp -s "$work/index" "$dir/www/index.html" ||
  fail "GET / from the service: status $status, not the installed index.html"
[ -f "$dir/data.db" ] || fail "no data.db beside the executable"
mosquitto_pub -h 127.0.0.1 -p "$mqtt" -q 1 -t wine/service -m up || fail "no MQTT from the service"
[ -n "$(service_pids)" ] || fail "no process runs from $dir"

wine net stop "$service" </dev/null >"$work/net" 2>&1 || true
echo "net stop: $(tr -d '\r' <"$work/net")"
wait_for 120 "the service to report STOPPED" state_is 1
sc_output
wait_for 60 "the service's process to end" eval '[ -z "$(service_pids)" ]'
! port_open "$http" || fail "the web port is still open"
! port_open "$mqtt" || fail "the MQTT port is still open"
sc_run delete "$service" || fail "sc delete: $(sc_output)"
echo "service mode under Wine: ok"
