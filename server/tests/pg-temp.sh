#!/usr/bin/env bash
# A throwaway PostgreSQL server from Debian's postgresql package, for tests and load runs.
#   pg-temp.sh start DIR PORT   initdb in DIR/pgdata, start on 127.0.0.1:PORT, print the connection URL
#                               (PG_DURABLE=1: fsync and synchronous_commit on, as in production)
#   pg-temp.sh stop DIR         stop it (the caller removes DIR)
#   pg-temp.sh restart DIR      stop it (ending every session) and start it again on the same port
# As root (CI), initdb and postgres run as the "postgres" user, which then owns DIR.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?directory}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "postgresql is not installed (no /usr/lib/postgresql/*/bin/initdb)" >&2
  exit 3
fi
run=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "no postgres user to run the server as" >&2; exit 3; }
  run=(runuser -u postgres --)
fi
case "$cmd" in
  start)
    port=${3:?port}
    # Tests run without syncing to disk; PG_DURABLE=1 keeps PostgreSQL's production defaults (fsync and
    # synchronous_commit on) for load figures.
    durability="-c fsync=off -c synchronous_commit=off"
    [ "${PG_DURABLE:-0}" = 1 ] && durability="-c fsync=on -c synchronous_commit=on"
    mkdir -p "$dir"
    [ ${#run[@]} -gt 0 ] && chown -R postgres "$dir"
    "${run[@]}" "$bin/initdb" -D "$dir/pgdata" -A trust -U quillo -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { echo "initdb failed:" >&2; cat "$dir/initdb.log" >&2; exit 4; }
    "${run[@]}" "$bin/pg_ctl" -D "$dir/pgdata" -l "$dir/postgres.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 $durability -c max_connections=200" \
      start >/dev/null \
      || { echo "postgres did not start:" >&2; cat "$dir/postgres.log" >&2; exit 4; }
    echo "postgresql://quillo@127.0.0.1:$port/postgres"
    ;;
  stop)
    "${run[@]}" "$bin/pg_ctl" -D "$dir/pgdata" -m fast -w stop >/dev/null 2>&1 || true
    ;;
  restart)
    "${run[@]}" "$bin/pg_ctl" -D "$dir/pgdata" -l "$dir/postgres.log" -m fast -w -t 60 restart >/dev/null \
      || { echo "postgres did not restart:" >&2; tail -20 "$dir/postgres.log" >&2; exit 4; }
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
