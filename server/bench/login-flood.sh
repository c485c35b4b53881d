#!/usr/bin/env bash
# Another user's sync latency while sign-ins with wrong passwords flood quillo-server (production Argon2id
# cost) from many loopback source addresses (127.0.1.x), on SQLite and on a throwaway PostgreSQL. Bounded
# in time; loopback only. Goal: sync p99 under 50 ms.
#   QUILLO_BUILD_DIR=build bash server/bench/login-flood.sh   (FLOOD_ADDRESSES=64, FLOOD_SECONDS=20,
#                                                              FLOOD_ENGINES="sqlite postgresql")
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${QUILLO_BUILD_DIR:-build}
SERVER=$BUILD/server/quillo-server
LOAD=$BUILD/server/bench/quillo-server-load
ADDRESSES=${FLOOD_ADDRESSES:-64}
SECONDS_EACH=${FLOOD_SECONDS:-20}
ENGINES=${FLOOD_ENGINES:-"sqlite postgresql"}
[ -x "$SERVER" ] && [ -x "$LOAD" ] || { echo "build quillo-server and quillo-server-load first" >&2; exit 2; }

source server/bench/bench-common.sh

for engine in $ENGINES; do
  data="$work/$engine"
  mkdir -p "$data"
  db_args=()
  if [ "$engine" = postgresql ]; then
    pg_dir=$(mktemp -d)
    if ! url=$(bash server/tests/pg-temp.sh start "$pg_dir" "$(free_port)"); then
      echo "postgresql: cannot start, skipped"; pg_dir=""; continue
    fi
    db_args=(--database "$url")
  fi
  # No client throttling: every sign-in of the flood reaches the hashing queue.
  "$SERVER" --listen 127.0.0.1:0 --data-dir "$data" --port-file "$data/port" --password-hash-cost production \
    --ip-requests-per-minute 100000000 --address-failures-per-15min 1000000 --log-level error \
    "${db_args[@]}" 2>"$data/server.log" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$data/port" ] && break; sleep 0.1; done
  echo "== $engine"
  "$LOAD" --port "$(cat "$data/port")" --data-dir "$data" --login-flood "$ADDRESSES" --duration "$SECONDS_EACH" \
    || echo "(errors above)"
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
  if [ -n "$pg_dir" ]; then bash server/tests/pg-temp.sh stop "$pg_dir"; rm -rf "$pg_dir"; pg_dir=""; fi
done
