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
free_ports() {
  /usr/bin/python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))'
}
wait_for() { # seconds what command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "waited for $what"
    sleep 0.2
  done
}
nginx_answers() { [ "$(curl -s "http://127.0.0.1:$nginx_port/" 2>/dev/null)" = "machine's nginx" ]; }

# The machine's nginx: a retry takes new ports if one was taken in between.
for attempt in 1 2 3 4 5; do
  read -r nginx_port http mqtt < <(free_ports)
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

mkfifo "$work/input"
started=$SECONDS
("$root/scripts/run" -h "$http" -m "$mqtt" <"$work/input" >"$work/run.out" 2>&1) &
run_pid=$!
exec 5>"$work/input"
served() { curl -sSf "http://127.0.0.1:$http/" -o "$work/index" 2>/dev/null; }
wait_for 1700 "scripts/run to serve the front end" served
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
