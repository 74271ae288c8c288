# TLS peers for benchmarks and tests: Debian's mosquitto and nginx, each with one TLS listener on
# 127.0.0.1 using the material that tests/support/make-test-certs makes (server.pem, server.key,
# ca.pem), TLS 1.2 and 1.3 only, configured in a work folder the caller owns.
# Source it (it sources testenv.sh beside it for free ports):  . tests/support/tls_peers.sh
# A port picked free that another process takes before a peer binds it: new ports, five times.
#
#   mosquitto_tls_start <cert-dir> <work-dir>   sets MOSQUITTO_TLS_PORT and MOSQUITTO_TLS_PID;
#                                               anonymous clients, no persistence
#   mosquitto_tls_stop
#   nginx_tls_start <cert-dir> <work-dir> [body] sets NGINX_TLS_PORT and NGINX_TLS_PID; one worker,
#                                               every path answers 200 with body (default "ok")
#   nginx_tls_stop
# TLS_PEER_CERT picks another certificate of the folder (default server; other-name serves a
# certificate for another host name). TLS_PEER_CPU (an array, e.g. ("${SERVER_CPU[@]}"))
# prefixes both servers' commands.
# Logs: <work-dir>/mosquitto-tls.log, <work-dir>/nginx-tls/error.log.

# shellcheck source=tests/support/testenv.sh
. "$(dirname "${BASH_SOURCE[0]}")/testenv.sh"
TLS_PEER_CPU=(${TLS_PEER_CPU[@]+"${TLS_PEER_CPU[@]}"})

# Waits (at most 10 s) until process $2 listens on 127.0.0.1:$1 (not some other process that
# took the port), while it lives.
tls_peer_wait() {
  local deadline=$((SECONDS + 10))
  until ss -Htlnp "sport = :$1" | grep -q "pid=$2,"; do
    if ! kill -0 "$2" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "tls_peers: nothing listens on port $1" >&2
      return 1
    fi
    sleep 0.05
  done
}

# tls_peer_started <port> <pid> <log> <stop command>: 0 once the peer listens; PORT_TAKEN, once
# stopped, when its log says the port was taken; 1 otherwise.
tls_peer_started() {
  tls_peer_wait "$1" "$2" && return 0
  grep -q "Address already in use" "$3" 2>/dev/null || return 1
  "$4"
  return "$PORT_TAKEN"
}

mosquitto_tls_start() { retry_taken_ports mosquitto_tls_launch "$@"; }
mosquitto_tls_launch() {
  local certs work
  certs=$(cd "$1" && pwd)
  work=$2
  MOSQUITTO_TLS_PORT=$(free_port)
  # "user" keeps mosquitto, started as root, from switching to its own user, which could read
  # neither the key (mode 600) nor the work folder.
  cat >"$work/mosquitto-tls.conf" <<EOF
user $(id -un)
per_listener_settings false
allow_anonymous true
persistence false
max_connections -1
log_dest file $work/mosquitto-tls.log
listener $MOSQUITTO_TLS_PORT 127.0.0.1
cafile $certs/ca.pem
certfile $certs/${TLS_PEER_CERT:-server}.pem
keyfile $certs/${TLS_PEER_CERT:-server}.key
tls_version tlsv1.2
EOF
  ${TLS_PEER_CPU[@]+"${TLS_PEER_CPU[@]}"} mosquitto -c "$work/mosquitto-tls.conf" </dev/null >/dev/null 2>&1 &
  MOSQUITTO_TLS_PID=$!
  tls_peer_started "$MOSQUITTO_TLS_PORT" "$MOSQUITTO_TLS_PID" "$work/mosquitto-tls.log" mosquitto_tls_stop
}

mosquitto_tls_stop() {
  [ -n "${MOSQUITTO_TLS_PID:-}" ] || return 0
  kill "$MOSQUITTO_TLS_PID" 2>/dev/null || true
  wait "$MOSQUITTO_TLS_PID" 2>/dev/null || true
  MOSQUITTO_TLS_PID=""
}

nginx_tls_start() { retry_taken_ports nginx_tls_launch "$@"; }
nginx_tls_launch() {
  local certs work body=${3:-ok} nginx_bin
  certs=$(cd "$1" && pwd)
  work=$2/nginx-tls
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  NGINX_TLS_PORT=$(free_port)
  mkdir -p "$work"
  cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type "application/json; charset=utf-8";
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$NGINX_TLS_PORT ssl;
    ssl_certificate $certs/${TLS_PEER_CERT:-server}.pem;
    ssl_certificate_key $certs/${TLS_PEER_CERT:-server}.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 '$body'; }
  }
}
EOF
  ${TLS_PEER_CPU[@]+"${TLS_PEER_CPU[@]}"} "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" \
    </dev/null >/dev/null 2>&1 &
  NGINX_TLS_PID=$!
  tls_peer_started "$NGINX_TLS_PORT" "$NGINX_TLS_PID" "$work/error.log" nginx_tls_stop
}

nginx_tls_stop() {
  [ -n "${NGINX_TLS_PID:-}" ] || return 0
  kill -QUIT "$NGINX_TLS_PID" 2>/dev/null || true
  wait "$NGINX_TLS_PID" 2>/dev/null || true
  NGINX_TLS_PID=""
}
