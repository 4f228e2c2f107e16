#!/usr/bin/env bash
# Builds the test programs listed in tests/sanitize-targets.txt in a tree of
# their own with AddressSanitizer and UBSan (build-asan, or
# $VORN_ASAN_BUILD_DIR) and runs the tests labelled "sanitize" there. Fails on
# a failed test or a sanitizer report (use after free, leak, undefined
# behaviour, a thread destroyed while running).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VORN_ASAN_BUILD_DIR:-build-asan}
JOBS=${VORN_ASAN_JOBS:-$(nproc)}

targets=()
while read -r line; do
  line=${line%%#*}
  line=${line//[[:space:]]/}
  [[ -n $line ]] && targets+=("$line")
done < tests/sanitize-targets.txt
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "sanitize-all: no targets"
  exit 0
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON \
  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_BENCHMARKS=OFF -DVORN_BUILD_VIEWER=OFF >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitize-lsan.supp}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" -L sanitize --output-on-failure --timeout 300 --parallel "$JOBS" \
  --no-tests=error
