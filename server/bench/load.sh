#!/usr/bin/env bash
# Load figures for quillo-server on this machine (loopback only, bounded in devices and time):
# requests/s, p50/p99 latency and server memory at 1,000 and 10,000 simulated devices, on SQLite and on a
# throwaway PostgreSQL, plus the cost of one production Argon2id hash.
#   QUILLO_BUILD_DIR=build-me bash server/bench/load.sh          (LOAD_SECONDS=60, LOAD_DEVICES="1000 10000",
#                                                                 LOAD_ENGINES="sqlite postgresql")
# Users are created with test-cost hashing (the hash cost is reported on its own line).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${QUILLO_BUILD_DIR:-build}
SERVER=$BUILD/server/quillo-server
LOAD=$BUILD/server/bench/quillo-server-load
SECONDS_EACH=${LOAD_SECONDS:-60}
DEVICES=${LOAD_DEVICES:-"1000 10000"}
ENGINES=${LOAD_ENGINES:-"sqlite postgresql"}
[ -x "$SERVER" ] && [ -x "$LOAD" ] || { echo "build quillo-server and quillo-server-load first" >&2; exit 2; }

"$LOAD" --measure-hash

source server/bench/bench-common.sh

for engine in $ENGINES; do
  for devices in $DEVICES; do
    data="$work/$engine-$devices"
    mkdir -p "$data"
    db_args=()
    if [ "$engine" = postgresql ]; then
      pg_dir=$(mktemp -d) # its own top-level dir: the postgres user must reach it
      if ! url=$(bash server/tests/pg-temp.sh start "$pg_dir" "$(free_port)"); then
        echo "postgresql: cannot start, skipped"; pg_dir=""; continue
      fi
      db_args=(--database "$url")
    fi
    "$SERVER" --listen 127.0.0.1:0 --data-dir "$data" --port-file "$data/port" --password-hash-cost test \
      --ip-requests-per-minute 100000000 --log-level warn "${db_args[@]}" 2>"$data/server.log" &
    server_pid=$!
    for _ in $(seq 100); do [ -s "$data/port" ] && break; sleep 0.1; done
    port=$(cat "$data/port")
    echo "== $engine, $devices devices, ${SECONDS_EACH}s"
    "$LOAD" --port "$port" --data-dir "$data" --devices "$devices" --duration "$SECONDS_EACH" --period 30 \
      --connections 64 || echo "(errors above)"
    grep -E "VmRSS|VmHWM" "/proc/$server_pid/status" | tr -s ' \t' ' ' | paste -sd ' ' | sed 's/^/server memory: /'
    kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
    if [ -n "$pg_dir" ]; then bash server/tests/pg-temp.sh stop "$pg_dir"; rm -rf "$pg_dir"; pg_dir=""; fi
  done
done
