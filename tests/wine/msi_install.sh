#!/usr/bin/env bash
# The Windows installer under Wine, as an operator uses it: packaging/msi/build packs the
# cross-built runtime; msiexec /i installs it quietly on free ports (HTTPPORT, MQTTPORT); the
# service VeltraneService runs from Program Files, answers the API, serves the front end and
# MQTT, and keeps data.db beside its settings under ProgramData; msiexec /x stops and removes the
# service and the program and keeps the settings and the data.
source "$(dirname "$0")/wine_test_lib.sh"

readonly service=VeltraneService
root=$(cd "$(dirname "$0")/../.." && pwd)
program_dir="$WINEPREFIX/drive_c/Program Files/VeltraneCluster"
data_dir="$WINEPREFIX/drive_c/ProgramData/VeltraneCluster"
state_is() { service_state_is "$service" "$1"; }
running_or_stopped() { state_is 4 || state_is 1; }
service_pids() { pgrep -f 'Program Files.VeltraneCluster.VeltraneCluster.exe' || true; }
msi=
cleanup() {
  if [ -n "$msi" ] && [ -d "$program_dir" ]; then
    wine msiexec /x "$msi" /qn </dev/null >/dev/null 2>&1 || true
  fi
  local pid
  for pid in $(service_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  sc_run delete "$service" || true
  rm -rf "$data_dir" "$program_dir"
  end_test
}
trap cleanup EXIT
[ -e "$data_dir" ] && fail "$data_dir exists before the test"

"$root/packaging/msi/build" --out "$work/msi" --runtime "$VELTRANE_WINDOWS_RUNTIME" >"$work/build" 2>&1 ||
  { cat "$work/build"; fail "packaging/msi/build"; }
msi=$(tail -1 "$work/build")
[ -f "$msi" ] || fail "no installer: $(cat "$work/build")"

# A start that failed (a port taken since it was picked) stops the service: uninstall, new ports.
for attempt in 1 2 3 4 5; do
  read -r http mqtt < <(free_ports 2)
  wine msiexec /i "$msi" /qn HTTPPORT="$http" MQTTPORT="$mqtt" </dev/null >"$work/msiexec" 2>&1 ||
    { cat "$work/msiexec"; fail "msiexec /i"; }
  [ -f "$program_dir/VeltraneCluster.exe" ] || fail "nothing under Program Files"
  [ -f "$program_dir/www/index.html" ] || fail "no front end under Program Files"
  [ -f "$data_dir/veltrane.conf" ] || fail "no settings under ProgramData"
  wait_for 300 "the service to report RUNNING or STOPPED" running_or_stopped
  state_is 4 && break
  ((attempt < 5)) || fail "the service did not start in five attempts: $(sc_output)"
  wine msiexec /x "$msi" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /x"
done

check_service_answers "$http" "$mqtt" "$program_dir/www/index.html"
[ -f "$data_dir/data.db" ] ||
  fail "no data.db under ProgramData; found: $(find "$WINEPREFIX/drive_c" -name data.db)"
[ ! -e "$program_dir/data.db" ] || fail "data.db under Program Files"

wine msiexec /x "$msi" /qn </dev/null >"$work/msiexec" 2>&1 || { cat "$work/msiexec"; fail "msiexec /x"; }
wait_for 60 "the service's process to end" eval '[ -z "$(service_pids)" ]'
! sc_run query "$service" || fail "the service is still registered: $(sc_output)"
[ ! -e "$program_dir/VeltraneCluster.exe" ] || fail "the program stayed under Program Files"
! port_open "$http" || fail "the web port is still open"
[ -f "$data_dir/veltrane.conf" ] && [ -f "$data_dir/data.db" ] ||
  fail "uninstall removed the settings or the data"
echo "Windows installer under Wine: ok"
