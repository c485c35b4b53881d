#!/usr/bin/env bash
# A throwaway PostgreSQL server from Debian's postgresql package, for tests and load runs.
#   pg-temp.sh start DIR PORT   initdb in DIR/pgdata, start on 127.0.0.1:PORT, print the connection URL
#   pg-temp.sh stop DIR         stop it (the caller removes DIR)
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
    mkdir -p "$dir"
    [ ${#run[@]} -gt 0 ] && chown -R postgres "$dir"
    "${run[@]}" "$bin/initdb" -D "$dir/pgdata" -A trust -U quillo -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 \
      || { echo "initdb failed:" >&2; cat "$dir/initdb.log" >&2; exit 4; }
    "${run[@]}" "$bin/pg_ctl" -D "$dir/pgdata" -l "$dir/postgres.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c max_connections=200" \
      start >/dev/null \
      || { echo "postgres did not start:" >&2; cat "$dir/postgres.log" >&2; exit 4; }
    echo "postgresql://quillo@127.0.0.1:$port/postgres"
    ;;
  stop)
    "${run[@]}" "$bin/pg_ctl" -D "$dir/pgdata" -m fast -w stop >/dev/null 2>&1 || true
    ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
