#!/usr/bin/env bash
# The console wait of the Windows executable under Wine: the end of its input and a Ctrl-C (Wine
# turns SIGINT into the console's Ctrl-C event) each end a started program with 0 and close its
# ports; a taken HTTP port fails the listener, starts no broker, and a line still ends it with 0.
source "$(dirname "$0")/wine_test_lib.sh"

# stop_case <name> <command that stops it>
stop_case() {
  local name=$1
  start_on_free_ports
  printed "MQTT broker started on 0.0.0.0:$mqtt" || fail "$name: no broker line"
  "${@:2}"
  wait_exit "$server_pid" 120
  [ "$exit_status" = 0 ] || fail "$name ended it with $exit_status"
  ! port_open "$http" || fail "$name: the web port is still open"
  ! port_open "$mqtt" || fail "$name: the MQTT port is still open"
  echo "$name: ended with 0"
}

close_input() { exec 5>&-; }
control_c() { kill -INT "$server_pid"; }

stop_case "end of input" close_input
stop_case "Ctrl-C" control_c

read -r http mqtt < <(free_ports 2)
hold_port "$http" "$work/holder" || fail "the port holder did not listen"
started_pids+=("$HOLDER_PID")
start_console "$http" "$mqtt"
wait_for 300 "the listener to fail" printed "Failed to create listener"
sleep 1
! output | grep -q "Starting web server\|MQTT broker" || fail "a taken HTTP port still started"
! port_open "$mqtt" || fail "a broker listens although the web server failed"
echo >&5
wait_exit "$server_pid" 120
[ "$exit_status" = 0 ] || fail "after a failed start a line ended it with $exit_status"
echo "taken HTTP port: refused, ended with 0"
