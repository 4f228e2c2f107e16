#!/usr/bin/env bash
# Installs what is missing, builds, and runs the device library against one
# simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${VORN_BUILD_DIR:-build}
exec "$BUILD_DIR/tests/sim/vorn-simdemo" "$@"
