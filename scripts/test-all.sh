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
summary=$(mktemp)
# The tests get a temporary folder of their own: whatever is left in it when
# they end fails the run.
test_tmp=$(mktemp -d)
trap 'rm -rf "$summary" "$test_tmp"' EXIT
TMPDIR=$test_tmp ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 300 2>&1 \
  | tee "$summary" || status=$?
left=$(ls -A "$test_tmp")
if [[ -n $left ]]; then
  echo "the tests left this in the temporary folder:"
  printf '  %s\n' $left
  status=1
fi
# Fuzz targets: a second build tree with clang, libFuzzer and sanitizers.
fuzz="not run"
if [[ -x scripts/fuzz-all.sh ]]; then
  if bash scripts/fuzz-all.sh; then fuzz="ok"; else fuzz="FAILED"; status=1; fi
fi
# Lifetime tests: a second build tree with AddressSanitizer and UBSan.
sanitize="not run"
if [[ -x scripts/sanitize-all.sh ]]; then
  if bash scripts/sanitize-all.sh; then sanitize="ok"; else sanitize="FAILED"; status=1; fi
fi
echo
echo "fuzz targets: $fuzz"
echo "sanitizer tests: $sanitize"
# ctest's closing line last, so it is the run's final word.
grep -E "tests passed|tests failed out of" "$summary" | tail -n 1 || true
exit $status
