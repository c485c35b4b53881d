#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers) into
# fuzz-build/ and runs each one for FUZZ_SECONDS seconds (default 300), one after the other, at low priority.
#   bash scripts/fuzz.sh                      both targets
#   bash scripts/fuzz.sh MigrationUriFuzzer   one target
# A crashing input is written to fuzz-build/findings/; keep it as a regression case in fuzz/regressions/
# (named import-* or migration-* after the parser), which the transfer tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$p"
  fi
done

BUILD_DIR=${QUILLO_FUZZ_BUILD_DIR:-fuzz-build}
SECONDS_EACH=${FUZZ_SECONDS:-300}
cmake -S fuzz -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The account service's request fuzzer is its own small project.
cmake -S server/fuzz -B "$BUILD_DIR/server" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR/server" -j "$(nproc)"

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(ImportTextFuzzer MigrationUriFuzzer ServerRequestFuzzer)
mkdir -p "$BUILD_DIR/findings"
for target in "${targets[@]}"; do
  case "$target" in
    ImportTextFuzzer) seeds=fuzz/corpus/import ;;
    MigrationUriFuzzer) seeds=fuzz/corpus/migration ;;
    ServerRequestFuzzer) seeds=server/fuzz/corpus ;;
    *) echo "unknown target $target" >&2; exit 2 ;;
  esac
  corpus="$BUILD_DIR/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target for ${SECONDS_EACH}s"
  if [ "$target" = ServerRequestFuzzer ]; then
    nice -n 10 "$BUILD_DIR/server/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -dict=server/fuzz/http.dict -print_final_stats=1 \
      -artifact_prefix="$BUILD_DIR/findings/$target-" "$corpus" "$seeds"
    continue
  fi
  nice -n 10 "$BUILD_DIR/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -dict=fuzz/parsers.dict -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/findings/$target-" "$corpus" "$seeds" fuzz/regressions
done
