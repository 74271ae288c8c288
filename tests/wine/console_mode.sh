#!/usr/bin/env bash
# The Windows executable in console mode under Wine, with Linux clients: the banner, the exact
# /api/version reply, the front end's files, an MQTT round trip through the broker (QoS 1), a
# stream event posted with curl arriving on rtmp/#, and a line on its input ending it with 0.
source "$(dirname "$0")/wine_test_lib.sh"

start_on_free_ports
# Wine starts slowly on a loaded machine; the publisher's connection is the last start step.
wait_for 300 "the publisher to connect" printed "Successful connection to 127.0.0.1:$mqtt"
for line in "Veltrane Cluster" "Website:http://localhost:$http/" \
  "Starting web server on port $http" "MQTT broker started on 0.0.0.0:$mqtt"; do
  printed "$line" || fail "no line \"$line\""
done
[ "$(output | head -n 2)" = $'Veltrane Cluster\nWebsite:http://localhost:'"$http"'/' ] ||
  fail "the banner is not the first two lines"

reply=$(http_exchange "$http" $'GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'; echo .)
[ "${reply%.}" = "$VERSION_REPLY" ] || fail "/api/version replied: $(printf '%q' "${reply%.}")"

for path in / /js/app.js /style.css; do
  file=$VELTRANE_WINDOWS_RUNTIME/www${path}
  [ "$path" = / ] && file=$VELTRANE_WINDOWS_RUNTIME/www/index.html
  status=$(curl -sS -o "$work/body" -w '%{http_code}' "http://127.0.0.1:$http$path")
  [ "$status" = 200 ] || fail "GET $path: status $status"
  cmp -s "$work/body" "$file" || fail "GET $path: the body differs from $file"
done

# subscribe <topic> <file>: mosquitto_sub in the background for one QoS 1 message, once it has
# its SUBACK.
subscribe() {
  # Line-buffered: its output goes to a file, and the SUBACK line is awaited while it runs.
  stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$mqtt" -q 1 -t "$1" -v -C 1 -W 120 -d >"$2" 2>&1 &
  subscriber_pid=$!
  started_pids+=("$subscriber_pid")
  wait_for 60 "the SUBACK for $1" grep -q "received SUBACK" "$2"
}

subscribe wine/round-trip "$work/round-trip"
mosquitto_pub -h 127.0.0.1 -p "$mqtt" -q 1 -t wine/round-trip -m "hello from Linux" ||
  fail "mosquitto_pub failed"
wait_exit "$subscriber_pid" 120
[ "$exit_status" = 0 ] || fail "mosquitto_sub ended with $exit_status: $(cat "$work/round-trip")"
grep -qxF "wine/round-trip hello from Linux" "$work/round-trip" ||
  fail "the round trip brought: $(cat "$work/round-trip")"

subscribe 'rtmp/#' "$work/events"
answer=$(curl -sS -d 'tcurl=rtmp://127.0.0.1/live&name=wine-cam&clientid=42' \
  "http://127.0.0.1:$http/api/rtmp/play")
[ "$answer" = '{ "message": "ok" }' ] || fail "the stream event was answered: $answer"
wait_exit "$subscriber_pid" 120
[ "$exit_status" = 0 ] || fail "mosquitto_sub ended with $exit_status: $(cat "$work/events")"
expected='rtmp/play/wine-cam {"tcurl":"rtmp://127.0.0.1/live",  "name" : "wine-cam",  "clientid" : "42"} '
grep -qxF "$expected" "$work/events" || fail "rtmp/# brought: $(cat "$work/events")"

echo >&5
wait_exit "$server_pid" 120
[ "$exit_status" = 0 ] || fail "a line on its input ended it with $exit_status"
! port_open "$http" || fail "the web port is still open"
! port_open "$mqtt" || fail "the MQTT port is still open"
echo "console mode under Wine: ok"
