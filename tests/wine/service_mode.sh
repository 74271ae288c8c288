#!/usr/bin/env bash
# The Windows executable as a service of Wine's service manager, registered and driven with
# sc.exe and net.exe as an operator does on Windows: it reaches RUNNING, serves /api/version and
# the front end from the folder of its executable (where it also keeps data.db), answers MQTT,
# then stops cleanly on a stop request (STOPPED, its process ended, its ports closed).
source "$(dirname "$0")/wine_test_lib.sh"

readonly service=VeltraneService
dir=$work/service
install_runtime "$dir"
windows_path="Z:${dir//\//\\}\\VeltraneCluster.exe"

state_is() { service_state_is "$service" "$1"; }
# The pids of processes started from this test's folder (the service), by their command line.
service_pids() { pgrep -f -- "$(printf '%s' "${dir//\//\\}" | sed 's/[][\\.*^$]/\\&/g')" || true; }
remove_service() {
  local pid
  for pid in $(service_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  sc_run delete "$service" || true
}
trap 'remove_service; end_test' EXIT

# The service on two free ports; a start that failed (a port taken since it was picked) stops
# the service: it is removed and made again on new ports.
start_service() {
  read -r http mqtt < <(free_ports 2)
  sc_run create "$service" binPath= "\"$windows_path\" -h $http -m $mqtt" start= demand ||
    fail "sc create: $(sc_output)"
  echo "sc create: $(sc_output)"
  wine net start "$service" </dev/null >"$work/net" 2>&1 || true
  echo "net start: $(tr -d '\r' <"$work/net")"
  wait_for 300 "the service to report RUNNING or STOPPED" eval 'state_is 4 || state_is 1'
  sc_output
  state_is 4 && return 0
  remove_service
  return "$PORT_TAKEN"
}
retry_taken_ports start_service || fail "the service did not start in five attempts: $(sc_output)"

check_service_answers "$http" "$mqtt" "$dir/www/index.html"
[ -f "$dir/data.db" ] || fail "no data.db beside the executable"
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
