#!/usr/bin/env bash
# Builds Quillo and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${QUILLO_BUILD_DIR:-build}
if [ -x "$BUILD_DIR/host/quillo" ]; then
  exec "$BUILD_DIR/host/quillo" "$@"
fi
exec "$BUILD_DIR/cli/quillo-cli" --help
