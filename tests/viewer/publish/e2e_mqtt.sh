#!/usr/bin/env bash
# The real viewer publishing to Debian's mosquitto: topics, payloads, QoS 0
# and not retained, channel names with "#" and "+", and exit status 2 when no
# broker listens.
# usage: e2e_mqtt.sh VORNVIEWER STANDIN
set -uo pipefail
viewer=$1 standin=$2
command -v mosquitto >/dev/null || [[ -x /usr/sbin/mosquitto ]] || { echo "mosquitto not installed"; exit 77; }
work=$(mktemp -d)
bpid= vpid= spid=
trap 'kill $spid 2>/dev/null; kill -INT $vpid 2>/dev/null; wait $vpid 2>/dev/null; kill $bpid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
pass=0 fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "ok   $what"; pass=$((pass + 1)); else echo "FAIL $what"; fail=$((fail + 1)); fi
}
freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cat >"$work/sensors.json" <<'JSON'
{"sensors": [{"path": "sim/hidraw0", "serial": 12345,
  "channels": [{"short": "T", "name": "T", "unit": "°C", "display": 10, "value": 21.456},
               {"short": "W", "name": "a#b+c", "unit": "m/s", "display": 0, "value": 1234567}]}]}
JSON

# No broker: status 2 and the error on standard error.
nob=$(freeport)
VORNSIM_CONFIG=$work/sensors.json LD_PRELOAD=$standin timeout 60 "$viewer" --no-browser --mqtt --broker "tcp://127.0.0.1:$nob" \
  >"$work/nob.out" 2>"$work/nob.err"
st=$?
check "no broker: exit status 2 (got $st)" test $st = 2
check "no broker: error text on standard error" test -s "$work/nob.err"

port=$(freeport)
/usr/sbin/mosquitto -p "$port" >"$work/broker.log" 2>&1 &
bpid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
mosquitto_sub -h 127.0.0.1 -p "$port" -t '/kiv/#' -F '%r %q %t %p' >"$work/sub.out" 2>&1 &
spid=$!
sleep 0.5  # let the subscription settle before the viewer starts
VORNSIM_CONFIG=$work/sensors.json LD_PRELOAD=$standin "$viewer" --no-browser --mqtt --broker "tcp://127.0.0.1:$port" >"$work/v.out" 2>&1 &
vpid=$!
for _ in $(seq 300); do
  [[ $(grep -c '^0 0 /kiv/12345/T ' "$work/sub.out") -ge 2 ]] && break
  sleep 0.05
done
kill -INT $vpid; wait $vpid; vst=$?
check "viewer ended normally on Ctrl+C (status $vst)" test $vst = 0
dev=$(grep '^0 0 /kiv/12345 ' "$work/sub.out" | head -1)
check "device message, QoS 0, not retained" test -n "$dev"
check "device message is the record's JSON" bash -c "[[ '$dev' == '0 0 /kiv/12345 {\"Serial\":12345,\"CapClass\":2,\"Name\":'* ]]"
t=$(grep '^0 0 /kiv/12345/T ' "$work/sub.out" | head -1)
check "value message on /kiv/12345/T" test -n "$t"
check "value payload: console text, unit, RFC 1123 time" \
  bash -c "[[ '$t' =~ ^'0 0 /kiv/12345/T {\"value\": 21.46, \"unit\": \"°C\", \"time\": \"'[A-Z][a-z][a-z],\ [0-9][0-9]\ [A-Z][a-z][a-z]\ [0-9]{4}\ [0-9:]{8}\ [-+][0-9]{4}'\"}'$ ]]"
check "wildcards in a channel name become _" grep -q '^0 0 /kiv/12345/a_b_c {"value": 1.234567e+06, "unit": "m/s"' "$work/sub.out"
check "nothing retained" bash -c "! grep -q '^1 ' '$work/sub.out'"
# A late subscriber sees nothing: QoS 0, not retained.
timeout 2 mosquitto_sub -h 127.0.0.1 -p "$port" -t '/kiv/#' -W 1 >"$work/late.out" 2>/dev/null
check "late subscriber gets no retained message" test ! -s "$work/late.out"
echo "$pass passed, $fail failed"
((fail == 0))
