#!/usr/bin/env bash
# Load figures for quillo-server on this machine (loopback only, bounded in devices and time):
# requests/s, p50/p99 latency and server memory at 1,000 and 10,000 simulated devices, on SQLite and on a
# throwaway PostgreSQL, plus the cost of one production Argon2id hash.
# Production-like: PostgreSQL with fsync and synchronous_commit on, SQLite with synchronous=FULL, and
# LOAD_PROCESSES server processes (default 2) listening on one port (reuse_port, the kernel spreads the
# connections) with one data directory and one database between them.
#   QUILLO_BUILD_DIR=build-me bash server/bench/load.sh          (LOAD_SECONDS=60, LOAD_DEVICES="1000 10000",
#                                                                 LOAD_ENGINES="sqlite postgresql",
#                                                                 LOAD_PROCESSES=2)
# Users are created with test-cost hashing (the hash cost is reported on its own line). The load average
# is printed before each run: figures taken under a load above the core count are not representative.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${QUILLO_BUILD_DIR:-build}
SERVER=$BUILD/server/quillo-server
LOAD=$BUILD/server/bench/quillo-server-load
SECONDS_EACH=${LOAD_SECONDS:-60}
DEVICES=${LOAD_DEVICES:-"1000 10000"}
ENGINES=${LOAD_ENGINES:-"sqlite postgresql"}
PROCESSES=${LOAD_PROCESSES:-2}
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
      if ! url=$(PG_DURABLE=1 bash server/tests/pg-temp.sh start "$pg_dir" "$(free_port)"); then
        echo "postgresql: cannot start, skipped"; pg_dir=""; continue
      fi
      db_args=(--database "$url")
    fi
    port=$(free_port)
    server_pid=""
    for p in $(seq "$PROCESSES"); do
      # The first process makes the key (and the schema); the others start once it listens.
      "$SERVER" --listen "127.0.0.1:$port" --reuse-port true --data-dir "$data" --port-file "$data/port.$p" \
        --password-hash-cost test --ip-requests-per-minute 100000000 --log-level warn "${db_args[@]}" \
        2>"$data/server.$p.log" &
      server_pid="$server_pid $!"
      for _ in $(seq 100); do [ -s "$data/port.$p" ] && break; sleep 0.1; done
    done
    echo "== $engine, $devices devices, ${SECONDS_EACH}s, $PROCESSES processes on one port; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    "$LOAD" --port "$port" --data-dir "$data" --devices "$devices" --duration "$SECONDS_EACH" --period 30 \
      --connections 64 || echo "(errors above)"
    echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
    for pid in $server_pid; do
      grep -E "VmRSS|VmHWM" "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' ' | sed "s/^/server $pid memory: /"
    done
    for pid in $server_pid; do kill -TERM "$pid"; wait "$pid" || true; done
    server_pid=""
    if [ -n "$pg_dir" ]; then bash server/tests/pg-temp.sh stop "$pg_dir"; rm -rf "$pg_dir"; pg_dir=""; fi
  done
done
