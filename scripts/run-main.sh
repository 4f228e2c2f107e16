#!/usr/bin/env bash
# Installs what is missing, builds, and runs the viewer against simulated
# sensors: the hidapi stand-in is preloaded and serves the sensors listed in
# scripts/sim-sensors.json (or $VORNSIM_CONFIG). The viewer prints the
# readings and serves its page on http://127.0.0.1:8787/ (or the next free
# port); Ctrl+C stops it. Extra arguments go to the viewer (e.g. --no-browser, -v).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${VORN_BUILD_DIR:-build}
export VORNSIM_CONFIG=${VORNSIM_CONFIG:-$PWD/scripts/sim-sensors.json}
export LD_PRELOAD="$PWD/$BUILD_DIR/tests/sim/standin/libvornsim-hidapi.so${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$BUILD_DIR/viewer/vornviewer" "$@"
