#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_*.cpp: the protocol, the
# records, JSON, and the configurator's file readers) in a tree of their own
# with clang-14, AddressSanitizer and UBSan, and runs each for a bounded time,
# about 84 s in all, 6 s a target (VORN_FUZZ_SECONDS). Fails when any target
# finds a crash, a hang, a leak or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VORN_FUZZ_BUILD_DIR:-build-fuzz}
TOTAL=${VORN_FUZZ_SECONDS:-84}

names=()
for src in tests/fuzz/fuzz_*.cpp; do
  [[ -e $src ]] || continue
  names+=("$(basename "$src" .cpp)")
done
if [[ ${#names[@]} -eq 0 ]]; then
  echo "fuzz-all: no fuzz targets"
  exit 0
fi

# Coverage instrumentation for the library too, so the fuzzer steers into
# the decoders; UB aborts instead of printing and going on.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_FUZZ=ON -DVORN_SANITIZE=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" \
  -DVORN_BUILD_GUI=OFF -DVORN_BUILD_VIEWER=OFF -DVORN_BUILD_BENCHMARKS=OFF -DVORN_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target "${names[@]}"

per=$(( TOTAL / ${#names[@]} ))
(( per < 3 )) && per=3
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for n in "${names[@]}"; do
  exe="$BUILD_DIR/tests/fuzz/$n"
  corpus="$BUILD_DIR/fuzz-corpus/$n"
  artifacts="$BUILD_DIR/fuzz-artifacts/$n/"
  mkdir -p "$corpus" "$artifacts"
  log="$BUILD_DIR/fuzz-$n.log"
  if "$exe" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" \
      "$corpus" >"$log" 2>&1; then
    echo "fuzz-all: $n ok (${per} s, $(grep -o 'Done [0-9]* runs' "$log" | tail -1 || true))"
  else
    echo "fuzz-all: $n FAILED, see $log and $artifacts"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
