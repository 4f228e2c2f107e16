#!/usr/bin/env bash
# Speed and memory of the whole viewer: 16 simulated sensors read at a 1 s
# period for 60 s under the hidapi stand-in, measured with GNU time -v.
# Not run by the test command.
#
#   benchmarks/viewer/viewer_load.sh [build-dir] [seconds] [sensors]
#
# Prints the process's CPU time as a share of one core and its peak RSS.
set -euo pipefail
BUILD=${1:-build}
SECONDS_TO_RUN=${2:-60}
SENSORS=${3:-16}
VIEWER=$BUILD/viewer/vornviewer
STANDIN=$BUILD/tests/sim/standin/libvornsim-hidapi.so
for f in "$VIEWER" "$STANDIN"; do
  [[ -e $f ]] || { echo "missing $f (build first)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 20 ms conversion + 100 ms pause: a period of 1 s.
/usr/bin/python3 - "$work/sensors.json" "$SENSORS" <<'PY'
import json, sys
n = int(sys.argv[2])
json.dump({"sensors": [{"path": "sim/hidraw%d" % i, "serial": 5000 + i,
                        "conversion_time_ms": 20, "pause_time_ms": 100} for i in range(n)]},
          open(sys.argv[1], "w"))
PY

env -u DISPLAY -u WAYLAND_DISPLAY VORNSIM_CONFIG="$work/sensors.json" LD_PRELOAD="$STANDIN" \
  /usr/bin/time -v -o "$work/time.txt" \
  timeout -s INT "$SECONDS_TO_RUN" "$VIEWER" --no-browser > "$work/out.txt" 2> "$work/err.txt" || true

readings=$(grep -c ' / [0-9]* ([0-9]*): $' "$work/out.txt" || true)
user=$(awk -F': ' '/User time/ {print $2}' "$work/time.txt")
sys=$(awk -F': ' '/System time/ {print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
/usr/bin/python3 - "$user" "$sys" "$wall" "$rss" "$readings" "$SENSORS" "$SECONDS_TO_RUN" <<'PY'
import sys
user, sys_, wall, rss, readings, sensors, secs = sys.argv[1:]
parts = [float(p) for p in wall.split(":")]
w = parts[-1] + (parts[-2] * 60 if len(parts) > 1 else 0) + (parts[-3] * 3600 if len(parts) > 2 else 0)
cpu = float(user) + float(sys_)
print("sensors:        %s, %s s" % (sensors, secs))
print("readings:       %s (expected about %d)" % (readings, int(sensors) * int(secs)))
print("cpu:            %.2f s user+sys over %.1f s wall = %.3f %% of one core" % (cpu, w, 100 * cpu / w))
print("peak rss:       %.1f MB" % (int(rss) / 1024))
PY
