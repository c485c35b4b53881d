#!/usr/bin/env bash
# Builds everything and runs every test headless, then the non-GUI suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-sanitizers.sh, a second build folder at -O1: about 7 minutes more on
# a quiet 2-core machine with a cold compiler cache). QUILLO_SANITIZERS=0 leaves that second run out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Unformatted sources fail the run before any test (bash scripts/format.sh formats them).
bash scripts/format.sh --check
BUILD_DIR=${QUILLO_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [ "${QUILLO_SANITIZERS:-1}" != 0 ]; then bash scripts/test-sanitizers.sh; fi
