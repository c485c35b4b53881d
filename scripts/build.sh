#!/usr/bin/env bash
# Configures and builds Quillo into build/ (or $QUILLO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${QUILLO_BUILD_DIR:-build}
launcher=()
# Share compiled objects between build folders and clones.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${QUILLO_BUILD_TYPE:-RelWithDebInfo} -DQUILLO_WERROR=ON "${launcher[@]}" "$@"
cmake --build "$BUILD_DIR" -j "$(nproc)" ${QUILLO_TARGETS:+--target $QUILLO_TARGETS}
