#!/usr/bin/env bash
# The Debian package on this machine, as an operator uses it: packaging/deb/build makes version
# 1.0.0 and 1.0.1; lintian reports no error; dpkg installs 1.0.0 (user, folders, conffile, unit);
# the unit's ExecStart runs as the service user under a notification socket of the test's own
# (systemd is not needed), serves the front end and the API and writes data.db into
# /var/lib/veltrane; the upgrade to 1.0.1 keeps data.db and an edited conffile; remove keeps the
# data; purge removes it. Changes the machine: runs only as root and when
# VELTRANE_PACKAGE_TESTS=1 (CI sets it); a machine that already has the package is left alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ] || [ "${VELTRANE_PACKAGE_TESTS:-}" != 1 ]; then
  echo "SKIPPED: installs a package on this machine: run as root with VELTRANE_PACKAGE_TESTS=1"
  exit 77
fi
if dpkg-query -W -f='${Status}' veltrane-cluster 2>/dev/null | grep -q "ok installed"; then
  echo "SKIPPED: veltrane-cluster is installed on this machine already; it is left alone"
  exit 77
fi
out=${VELTRANE_PACKAGE_OUT:?the package build folder}
work=$(mktemp -d)
chmod 0755 "$work"
service_pid=
notify_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null || true
  [ -n "$notify_pid" ] && kill "$notify_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' veltrane-cluster 2>/dev/null | grep -q "installed"; then
    dpkg --purge veltrane-cluster-dbg veltrane-cluster >/dev/null 2>&1 || true
  fi
  rm -rf "$work" /var/backups/veltrane-data.db
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -e "$work/service.out" ] && cat "$work/service.out" >&2; exit 1; }
step() { echo "== $*"; }
arch=$(dpkg --print-architecture)
deb() { echo "$out/veltrane-cluster${2:-}_$1_$arch.deb"; }

step "build 1.0.0 and 1.0.1"
"$root/packaging/deb/build" --version 1.0.0 --out "$out" >/dev/null
"$root/packaging/deb/build" --version 1.0.1 --out "$out" >/dev/null
for v in 1.0.0 1.0.1; do [ -f "$(deb $v)" ] && [ -f "$(deb $v -dbg)" ] || fail "no packages $v"; done

step "lintian"
lintian --no-tag-display-limit "$(deb 1.0.1)" "$(deb 1.0.1 -dbg)" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
! grep -q '^E:' "$work/lintian" || fail "lintian reports errors"

step "install 1.0.0"
dpkg -i "$(deb 1.0.0)" "$(deb 1.0.0 -dbg)" >/dev/null
getent passwd veltrane >/dev/null || fail "no user veltrane"
[ "$(stat -c %U:%a /var/lib/veltrane)" = veltrane:750 ] || fail "/var/lib/veltrane: $(stat -c %U:%a /var/lib/veltrane)"
[ "$(stat -c %G:%a /etc/veltrane/veltrane.conf)" = veltrane:640 ] || fail "conffile mode"
[ -f /usr/share/veltrane/www/index.html ] || fail "no front end"
grep -qx /etc/veltrane/veltrane.conf /var/lib/dpkg/info/veltrane-cluster.conffiles || fail "conffile"
file -L /usr/bin/VeltraneCluster | grep -q ', stripped' || fail "the program is not stripped"
build_id=$(readelf -n /usr/bin/VeltraneCluster | sed -n 's/^\s*Build ID: //p')
[ -f "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] || fail "no debug file"

# shellcheck source=tests/support/testenv.sh
. "$root/tests/support/testenv.sh"

# run_unit: the unit's Environment= and ExecStart= (ports changed to free ones), as its User=,
# with a notification socket; waits for READY=1. Sets http, mqtt, service_pid.
run_unit() {
  local unit=/lib/systemd/system/veltrane-cluster.service
  local user env command
  user=$(sed -n 's/^User=//p' "$unit")
  env=$(sed -n 's/^Environment=//p' "$unit")
  command=$(sed -n 's/^ExecStart=//p' "$unit")
  for attempt in 1 2 3 4 5; do
    read -r http mqtt < <(free_ports 2)
    rm -f "$work/notify" "$work/notifications"
    /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os; os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "a", buffering=1) as f:
    while True: f.write(s.recv(4096).decode() + "\n")' "$work/notify" "$work/notifications" &
    notify_pid=$!
    for _ in $(seq 100); do [ -S "$work/notify" ] && break; sleep 0.1; done
    # shellcheck disable=SC2086
    (cd / && exec runuser -u "$user" -- env -i PATH=/usr/bin:/bin NOTIFY_SOCKET="$work/notify" $env \
      ${command/-h 10000 -m 1883/-h $http -m $mqtt} >"$work/service.out" 2>&1) &
    service_pid=$!
    for _ in $(seq 600); do
      grep -q READY=1 "$work/notifications" 2>/dev/null && return 0
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "Failed to create" "$work/service.out" || fail "the service did not report READY=1"
    kill "$notify_pid"; notify_pid=
  done
  fail "no free port pair in five attempts"
}
stop_unit() {
  kill -TERM "$service_pid"
  for _ in $(seq 300); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$service_pid" 2>/dev/null || fail "the service did not stop on SIGTERM"
  service_pid=
  kill "$notify_pid"; notify_pid=
}

step "run the unit's command as its user"
run_unit
curl -sSf "http://127.0.0.1:$http/" | cmp -s - /usr/share/veltrane/www/index.html || fail "GET /"
curl -sSf "http://127.0.0.1:$http/api/version" | grep -q '"version":"1.0.0"' || fail "/api/version"
mosquitto_pub -h 127.0.0.1 -p "$mqtt" -q 1 -t package/test -m up || fail "no MQTT"
[ "$(stat -c %U /var/lib/veltrane/data.db)" = veltrane ] || fail "no data.db of the service user"
# The default administrator signs in: the service user reads its store.
cookie=$(curl -sS -D - -o /dev/null --data-urlencode user=admin \
  --data-urlencode pwd=21232f297a57a5a743894a0e4a801fc3 "http://127.0.0.1:$http/api/login" |
  sed -n 's/^Set-Cookie: \(tkz=[0-9a-f]*\).*/\1/p' | tr -d '\r')
[ -n "$cookie" ] || fail "no login"
step "back up data.db while the service runs, as docs/OPERATING.md does"
[ ! -e /var/backups/veltrane-data.db ] || fail "/var/backups/veltrane-data.db is there already"
mkdir -p /var/backups
sqlite3 /var/lib/veltrane/data.db ".backup '/var/backups/veltrane-data.db'"
stop_unit
grep -q "STOPPING=1" "$work/notifications" || fail "no STOPPING=1"
step "restore it"
rm /var/lib/veltrane/data.db
install -o veltrane -g veltrane -m 0600 /var/backups/veltrane-data.db /var/lib/veltrane/data.db
[ "$(sqlite3 /var/lib/veltrane/data.db 'SELECT user FROM tbUser')" = admin ] || fail "restored store"
sum_db=$(sha256sum /var/lib/veltrane/data.db)

step "upgrade to 1.0.1 with an edited conffile"
echo "stream_retention_seconds = 300" >>/etc/veltrane/veltrane.conf
dpkg -i --force-confold "$(deb 1.0.1)" "$(deb 1.0.1 -dbg)" >/dev/null
[ "$(dpkg-query -W -f='${Version}' veltrane-cluster)" = 1.0.1 ] || fail "not upgraded"
grep -qx "stream_retention_seconds = 300" /etc/veltrane/veltrane.conf || fail "settings lost"
[ "$(sha256sum /var/lib/veltrane/data.db)" = "$sum_db" ] || fail "data.db changed by the upgrade"
run_unit
grep -q "is not known" "$work/service.out" && fail "unknown settings"
stop_unit

step "remove keeps the data, purge removes it"
dpkg -r veltrane-cluster-dbg veltrane-cluster >/dev/null
[ ! -e /usr/bin/VeltraneCluster ] || fail "the program stayed"
[ -f /var/lib/veltrane/data.db ] || fail "remove lost data.db"
[ -f /etc/veltrane/veltrane.conf ] || fail "remove lost the settings"
dpkg --purge veltrane-cluster >/dev/null
[ ! -e /var/lib/veltrane ] || fail "purge left /var/lib/veltrane"
[ ! -e /etc/veltrane ] || fail "purge left /etc/veltrane"
echo "Debian package: ok"
