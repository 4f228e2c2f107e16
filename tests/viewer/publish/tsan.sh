#!/usr/bin/env bash
# Builds the publishing side and the viewer core with -fsanitize=thread (a
# small separate build of just these sources) and runs tsan_driver.
# usage: tsan.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR: the main build, for the
# generated page table and schema code)
set -euo pipefail
src=$1 build=$2
out=$build/tests/viewer/publish/tsan
mkdir -p "$out"
srcs=(
  viewer/cmdline.cpp viewer/json.cpp viewer/log.cpp viewer/publish.cpp viewer/tray.cpp
  viewer/vornviewer.cpp viewer/httpserver.cpp viewer/httppublishing.cpp viewer/grpc.cpp viewer/mqtt.cpp
  viewer/zezuver/records.cpp viewer/zezuver/zezuver.cpp viewer/zezuver/usb/usb.cpp
  platform/limits/limits_posix.cpp
  viewer/zezuver/vorndevice/vorndevice.cpp viewer/w32console/w32console.cpp viewer/w32console/w32console_none.cpp
  viewer/wshandler/wshandler.cpp viewer/files/files.cpp platform/hid/hidapi_backend.cpp
  platform/console/console_posix.cpp platform/console/interrupt_posix.cpp platform/browser/browser_posix.cpp
  platform/tray/module_posix.cpp
  tests/viewer/publish/tsan_driver.cpp
)
gen=("$build/viewer/files/files_table.cpp" "$build/viewer/proto/dravin.pb.cc" "$build/viewer/proto/dravin.grpc.pb.cc"
     "$build/viewer/proto/dravin_ca.cpp")
flags=(-std=c++20 -O1 -g -w -fsanitize=thread -I"$src" -I"$build" $(pkg-config --cflags grpc++ protobuf hidapi-hidraw)
       -DFMT_SHARED)
objs=()
# Each object keeps the list of what it was built from (-MMD), so a changed
# header rebuilds every object that includes it.
compile() { g++ "${flags[@]}" -MMD -MF "$2.d" -c "$1" -o "$2"; }
stale() {  # object source
  [[ ! -f $1 || ! -f $1.d || $2 -nt $1 ]] && return 0
  local dep
  for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$1.d"); do
    [[ $dep -nt $1 ]] && return 0
  done
  return 1
}
pids=()
for f in "${srcs[@]}" "${gen[@]}"; do
  [[ $f == /* ]] || f=$src/$f
  o=$out/$(echo "$f" | tr '/' '_').o
  objs+=("$o")
  if stale "$o" "$f"; then
    compile "$f" "$o" &
    pids+=($!)
    if ((${#pids[@]} >= 6)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
g++ -fsanitize=thread -o "$out/tsan_driver" "${objs[@]}" $(pkg-config --libs grpc++ protobuf hidapi-hidraw) \
  -lpaho-mqttpp3 -lpaho-mqtt3as -lfmt -lz -lssl -lcrypto -ldl -lpthread
# A lock-order inversion or data race ends the run with status 66.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 report_signal_unsafe=0" timeout 120 "$out/tsan_driver"
echo "1 passed, 0 failed"
