#!/usr/bin/env bash
# Installs what is missing, builds, and runs the configurator against the
# simulated sensors listed in scripts/sim-sensors.json (or $VORNSIM_CONFIG):
# the hidapi stand-in is preloaded, so no sensor hardware is needed. The
# configurator is a desktop program and needs a display (X11 or Wayland).
set -euo pipefail
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run-configurator: the configurator is a desktop program and needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${VORN_BUILD_DIR:-build}
export VORNSIM_CONFIG=${VORNSIM_CONFIG:-$PWD/scripts/sim-sensors.json}
export LD_PRELOAD="$PWD/$BUILD_DIR/tests/sim/standin/libvornsim-hidapi.so${LD_PRELOAD:+:$LD_PRELOAD}"
exec "$BUILD_DIR/configurator/vornconfigurator"
