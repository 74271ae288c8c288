#!/usr/bin/env bash
# scripts/run beside a server of the machine: an nginx started here on a port of its own stands
# for the media host's nginx. scripts/run builds the program alone (no test binary, stripped,
# its debug information beside it), serves the front end on the ports given to it, stops on a
# line of input, and the nginx still runs and answers, untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export VELTRANE_RUN_BUILD=${VELTRANE_RUN_BUILD:?the build folder of scripts/run}
work=$(mktemp -d)
nginx_pid=
run_pid=
cleanup() {
  exec 5>&- 2>/dev/null || true
  [ -n "$run_pid" ] && kill -KILL "$run_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -e "$work/run.out" ] && tail -40 "$work/run.out" >&2; exit 1; }
# shellcheck source=tests/support/testenv.sh
. "$root/tests/support/testenv.sh"
wait_for() { # seconds what command...
  local seconds=$1 what=$2
  shift 2
  wait_until "$seconds" "$@" || fail "waited for $what"
}
nginx_answers() { [ "$(curl -s "http://127.0.0.1:$nginx_port/" 2>/dev/null)" = "machine's nginx" ]; }

# The machine's nginx: a retry takes new ports if one was taken in between.
for attempt in 1 2 3 4 5; do
  read -r nginx_port < <(free_ports 1)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; location / { return 200 "machine's nginx"; } }
}
CONF
  /usr/sbin/nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do nginx_answers && break; kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  nginx_answers && break
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_pid" ] || fail "the machine's nginx did not start"

# scripts/run on free ports (its build first): a start that found one of them taken since it was
# picked is ended with its line of input and run again on new ones (its build is done then).
served() { curl -sSf "http://127.0.0.1:$http/" -o "$work/index" 2>/dev/null; }
served_or_taken() { served || hub_port_taken "$work/run.out"; }
start_run() {
  read -r http mqtt < <(free_ports 2)
  rm -f "$work/input"
  mkfifo "$work/input"
  ("$root/scripts/run" -h "$http" -m "$mqtt" <"$work/input" >"$work/run.out" 2>&1) &
  run_pid=$!
  exec 5>"$work/input"
  wait_for 1700 "scripts/run to serve the front end" served_or_taken
  served && return 0
  echo >&5
  exec 5>&-
  wait_for 60 "scripts/run to end on a line of input" eval '! kill -0 '"$run_pid"' 2>/dev/null'
  return "$PORT_TAKEN"
}
started=$SECONDS
retry_taken_ports start_run || fail "scripts/run found its ports taken five times"
echo "scripts/run served the front end after $((SECONDS - started)) s"
cmp -s "$work/index" "$VELTRANE_RUN_BUILD/runtime/www/index.html" || fail "GET / is not the front end"
cmp -s "$work/index" "$root/www/index.html" || fail "the served index.html is not www/index.html"
grep -q '^Website:http://localhost:' "$work/run.out" || fail "no console banner"
kill -0 "$nginx_pid" 2>/dev/null && nginx_answers || fail "the machine's nginx was touched"

# What was built: the program alone, stripped, its debug information beside it.
exe=$VELTRANE_RUN_BUILD/runtime/VeltraneCluster
file "$exe" | grep -q ', stripped' || fail "the program is not stripped"
readelf --string-dump=.gnu_debuglink "$exe" | grep -q 'VeltraneCluster.debug' || fail "no debug link"
[ -s "$exe.debug" ] || fail "no VeltraneCluster.debug"
[ -z "$(find "$VELTRANE_RUN_BUILD" -path '*/npm' -prune -o -type f \( -name unit_tests -o -name '*_test' \) -print)" ] ||
  fail "scripts/run built tests"
[ -f "$VELTRANE_RUN_BUILD/runtime/www/vendor/md5.min.js" ] || fail "no browser libraries"

echo >&5
exec 5>&-
wait_for 60 "scripts/run to end on a line of input" eval '! kill -0 '"$run_pid"' 2>/dev/null'
run_pid=
kill -0 "$nginx_pid" 2>/dev/null && nginx_answers || fail "the machine's nginx was touched"
echo "scripts/run beside the machine's nginx: ok"
