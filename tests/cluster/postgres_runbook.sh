#!/usr/bin/env bash
# The runbook's PostgreSQL steps (docs/OPERATING.md, "Several hubs: the runbook") on loopback, as
# an unprivileged user in a temporary folder: a primary; the replication role made with psql as
# the runbook writes it; a replica made by pg_basebackup -R that streams what the primary writes;
# the primary stopped and the replica promoted with SELECT pg_promote(); a libpq connection string
# naming both servers with target_session_attrs=read-write that finds the new primary; pg_dump of
# the database from it. Never touches the machine's own cluster.
#
#   tests/cluster/postgres_runbook.sh
#
# Exits 77 (skipped) where PostgreSQL 15's server is not installed. About 15 s.
set -euo pipefail
bin=/usr/lib/postgresql/15/bin
if [ ! -x "$bin/initdb" ]; then
  echo "SKIPPED: postgresql-15 is not installed (scripts/install-deps installs it)"
  exit 77
fi
work=$(mktemp -d /tmp/pg-runbook.XXXXXX)
chmod 755 "$work"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown nobody:nogroup "$work"
  as_user=(runuser -u nobody --)
fi
failed=1
cleanup() {
  for d in a b; do
    [ -f "$work/$d/postmaster.pid" ] && "${as_user[@]}" "$bin/pg_ctl" -D "$work/$d" -m immediate stop >/dev/null 2>&1 || true
  done
  if ((failed)); then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -20 "$f"; done; exit 1; }
run() { "${as_user[@]}" env PGPASSWORD="${PGPASSWORD:-}" "$@"; }
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# start <dir>: on a free port, again on another one when someone took it first.
start() {
  local dir=$1 port
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    printf "port = %s\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '%s'\n" \
      "$port" "$work" | run tee "$dir/postgresql.auto.conf.d" >/dev/null
    run sh -c "cat '$dir/postgresql.auto.conf.d' >>'$dir/postgresql.conf'"
    if run "$bin/pg_ctl" -D "$dir" -l "$work/$(basename "$dir").log" -w -t 60 start >/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
sql() { local port=$1; shift; run psql -X -q -t -A -h 127.0.0.1 -p "$port" -U postgres "$@"; }

run "$bin/initdb" -D "$work/a" -U postgres --auth=trust >"$work/initdb.log" 2>&1 || fail "initdb"
# The replica logs in with the role's password (the first line that matches wins).
run sed -i '1i host replication replicator 127.0.0.1/32 scram-sha-256' "$work/a/pg_hba.conf"
port_a=$(start "$work/a") || fail "the primary did not start"
echo "primary on $port_a"

# The runbook's role, as it writes it.
sql "$port_a" -c "CREATE ROLE replicator WITH REPLICATION LOGIN PASSWORD 'change-me'" || fail "role"
sql "$port_a" -c "CREATE DATABASE veltrane" || fail "database"
sql "$port_a" -d veltrane -c "CREATE TABLE probe (n int); INSERT INTO probe VALUES (1)" || fail "table"

PGPASSWORD=change-me run pg_basebackup -h 127.0.0.1 -p "$port_a" -U replicator -D "$work/b" -R -X stream -c fast \
  >"$work/basebackup.log" 2>&1 || fail "pg_basebackup"
run sh -c "sed -i '/^port = /d; /^listen_addresses/d; /^unix_socket_directories/d' '$work/b/postgresql.conf'"
port_b=$(start "$work/b") || fail "the replica did not start"
echo "replica on $port_b"
[ "$(sql "$port_b" -c 'SELECT pg_is_in_recovery()')" = t ] || fail "the replica is not a standby"

# What the primary writes reaches the replica.
sql "$port_a" -d veltrane -c "INSERT INTO probe VALUES (2)"
for _ in $(seq 1 300); do
  [ "$(sql "$port_b" -d veltrane -c 'SELECT count(*) FROM probe')" = 2 ] && break
  sleep 0.1
done
[ "$(sql "$port_b" -d veltrane -c 'SELECT count(*) FROM probe')" = 2 ] || fail "nothing streamed"

# Failover: the primary goes, the replica is promoted as the runbook says.
run "$bin/pg_ctl" -D "$work/a" -m fast -w stop >/dev/null || fail "stopping the primary"
[ "$(sql "$port_b" -c 'SELECT pg_promote()')" = t ] || fail "pg_promote"
[ "$(sql "$port_b" -c 'SELECT pg_is_in_recovery()')" = f ] || fail "not promoted"

# A connection string naming both that asks for the writable one finds the new primary.
found=$(run psql -X -q -t -A \
  "host=127.0.0.1,127.0.0.1 port=$port_a,$port_b dbname=veltrane user=postgres target_session_attrs=read-write connect_timeout=5" \
  -c "INSERT INTO probe VALUES (3); SELECT inet_server_port()") || fail "the two-host string"
[ "$found" = "$port_b" ] || fail "the two-host string reached $found, not $port_b"

# The backup of the shared store.
run pg_dump -h 127.0.0.1 -p "$port_b" -U postgres -Fc -f "$work/veltrane-shared.dump" veltrane || fail "pg_dump"
run pg_restore -l "$work/veltrane-shared.dump" | grep -q "TABLE DATA public probe" || fail "the dump lacks the table"
failed=0
echo "postgres runbook: replica, failover, two-host connection string and dump passed"
