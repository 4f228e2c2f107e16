#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${VORN_BUILD_DIR:-build}
# Widgets tests run on the offscreen platform; nothing needs a display.
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300 || status=$?
# Fuzz targets: a second build tree with clang, libFuzzer and sanitizers.
if [[ -x scripts/fuzz-all.sh ]]; then
  bash scripts/fuzz-all.sh || status=$?
fi
exit $status
