#!/usr/bin/env bash
# Instructions per operation of the vault's hot paths under callgrind: stable where wall time is noisy.
# Usage: bash bench/callgrind.sh [build folder] [name prefix, e.g. generateCode]
# (needs valgrind; builds vault_instructions)
set -euo pipefail
BUILD_DIR=${1:-${QUILLO_BUILD_DIR:-build}}
cmake --build "$BUILD_DIR" --target vault_instructions >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" --collect-atstart=yes "$BUILD_DIR/bench/vault_instructions" ${2:+"$2"} >/dev/null 2>"$out/log"
# Each dump holds one measured loop: its "desc: Trigger: Client Request: <name> xN" and "summary: <Ir>".
for f in "$out"/cg.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f" | head -n 1)
  [ -n "$name" ] || continue
  ir=$(sed -n 's/^summary: //p' "$f" | head -n 1)
  n=${name##* x}
  printf '%-32s %12d instructions per operation\n' "${name% x*}" $((ir / n))
done | sort -t' ' -k1,1 -s
