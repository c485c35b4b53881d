#!/usr/bin/env bash
# Builds everything and runs every test headless. With QUILLO_SANITIZERS=1 the non-GUI suites run again
# under AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-sanitizers.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${QUILLO_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [ "${QUILLO_SANITIZERS:-0}" != 0 ]; then bash scripts/test-sanitizers.sh; fi
