#!/usr/bin/env bash
# "/devices" of the real viewer with 16 simulated sensors under wrk (Debian's):
# 64 connections on loopback, 4 threads, 10 s.
# usage: wrk_devices.sh BUILD_DIR [seconds]
set -euo pipefail
build=$1 secs=${2:-10}
work=$(mktemp -d)
trap 'kill -INT $vpid 2>/dev/null; wait $vpid 2>/dev/null; rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/sensors.json" <<'PY'
import json, sys
sensors = [{"path": f"sim/hidraw{i}", "serial": 1000 + i,
            "channels": [{"short": "T", "name": "Temperature", "unit": "\u00b0C", "display": 10, "value": 21.5, "step": 0.1},
                         {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0}]}
           for i in range(16)]
json.dump({"sensors": sensors}, open(sys.argv[1], "w"))
PY
VORNSIM_CONFIG=$work/sensors.json LD_PRELOAD=$build/tests/sim/standin/libvornsim-hidapi.so \
  "$build/viewer/vornviewer" --no-browser -vv >"$work/out" 2>&1 &
vpid=$!
port=
for _ in $(seq 200); do
  port=$(grep -o 'msg="try localhost:[0-9]*' "$work/out" | tail -1 | cut -d: -f2 || true)
  [[ -n $port ]] && curl -s -o /dev/null "http://localhost:$port/robots.txt" && break
  sleep 0.05
done
for _ in $(seq 400); do
  n=$(curl -s "http://localhost:$port/devices" | grep -o '"Serial":' | wc -l || true)
  ((n >= 16)) && break
  sleep 0.05
done
echo "sensors listed: $n; body $(curl -s "http://localhost:$port/devices" | wc -c) bytes"
wrk -t4 -c64 -d"${secs}s" --latency "http://localhost:$port/devices"
