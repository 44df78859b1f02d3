#!/usr/bin/env bash
# Sets everything up and runs every test suite (data layer, engines, tools,
# and the dialogs under an offscreen Qt platform).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
BUILD_DIR=${ORVANE_BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
