#!/usr/bin/env bash
# The real viewer's HTTP side seen by curl: gzip and identity bodies, the
# conditional requests, the 404 texts, the Host check, "/devices", the
# headers every answer carries and the page's frame protection.
# usage: e2e_curl.sh VORNVIEWER STANDIN
set -uo pipefail
viewer=$1 standin=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill -INT $vpid 2>/dev/null; wait $vpid 2>/dev/null; rm -rf "$work"' EXIT
pass=0 fail=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; pass=$((pass + 1)); else echo "FAIL $what"; fail=$((fail + 1)); fi
}

cat >"$work/sensors.json" <<'JSON'
{"sensors": [{"path": "sim/hidraw0", "serial": 4242,
  "channels": [{"short": "T", "name": "Temperature", "unit": "°C", "display": 10, "value": 21.5}]}]}
JSON
VORNSIM_CONFIG=$work/sensors.json LD_PRELOAD=$standin "$viewer" --no-browser -vv >"$work/out" 2>&1 &
vpid=$!
port=
for _ in $(seq 200); do
  port=$(grep -o 'msg="try localhost:[0-9]*"' "$work/out" | tail -1 | grep -o '[0-9]*' | tail -1)
  if [[ -n $port ]] && curl -s -o /dev/null "http://localhost:$port/robots.txt"; then break; fi
  sleep 0.05
done
[[ -n $port ]] || { echo "FAIL viewer did not serve"; cat "$work/out"; exit 1; }
base=http://localhost:$port
# wait for the sensor
for _ in $(seq 200); do
  curl -s "$base/devices" | grep -q '"4242"' && break
  sleep 0.05
done

curl -s -D "$work/h1" -o "$work/plain" "$base/"
curl -s -D "$work/h2" -o "$work/gz" -H 'Accept-Encoding: gzip' "$base/"
check "identity body is the page" grep -q '<title>Kiv VornViewer</title>' "$work/plain"
check "identity: no Content-Encoding" bash -c "! grep -qi '^content-encoding' '$work/h1'"
check "gzip: Content-Encoding gzip" grep -qi '^content-encoding: gzip' "$work/h2"
check "gzip body inflates to the page" bash -c "gzip -dc '$work/gz' | cmp -s - '$work/plain'"
len=$(grep -i '^content-length' "$work/h1" | tr -d '\r' | awk '{print $2}')
check "identity Content-Length is the full size" test "$len" = "$(stat -c %s "$work/plain")"
etag=$(grep -i '^etag' "$work/h1" | tr -d '\r' | awk '{print $2}')
check "ETag is the SHA-256 of the content" test "$etag" = "$(sha256sum "$work/plain" | cut -d' ' -f1)"
lm=$(grep -i '^last-modified' "$work/h1" | tr -d '\r' | cut -d' ' -f2-)
check "If-None-Match: 304" test "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$base/")" = 304
check "quoted If-None-Match: 200" test "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: \"$etag\"" "$base/")" = 200
check "If-Modified-Since: 304" test "$(curl -s -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $lm" "$base/live")" = 304
check "old If-Modified-Since: 200" test "$(curl -s -o /dev/null -w '%{http_code}' -H 'If-Modified-Since: Tue, 13 Jul 2021 15:19:29 GMT' "$base/")" = 200
check "robots.txt plain even with gzip" bash -c "curl -s -D - -H 'Accept-Encoding: gzip' '$base/robots.txt' | grep -qi '^content-encoding' && exit 1 || exit 0"
check "404 text" test "$(curl -s "$base/live/")" = "404 page not found"
check "404 status" test "$(curl -s -o /dev/null -w '%{http_code}' "$base/nothing.js")" = 404
check "Host check: foreign name 403" test "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.example' "$base/devices")" = 403
check "Host check: foreign name with port 403" test "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: evil.example:$port" "$base/")" = 403
check "Host check: 127.0.0.1 200" test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/devices")" = 200
check "/devices holds the sensor" bash -c "curl -s '$base/devices' | grep -q '\"4242\":{\"Serial\":4242,\"Name\":'"
check "/devices: no CORS header" bash -c "! curl -s -D - -o /dev/null -H 'Origin: http://evil.example' '$base/devices' | grep -qi access-control"
check "/devices answers POST" bash -c "curl -s -X POST '$base/devices' | grep -q '\"4242\"'"
# 100 KB of cookies, as a browser sends for "localhost" when other local web
# tools set theirs: 25 cookies of 4 KB in one Cookie header.
{ printf 'Cookie: '; for i in $(seq 25); do printf 'tool%02d=%s; ' "$i" "$(head -c 4090 /dev/zero | tr '\0' v)"; done; echo; } >"$work/cookies"
check "100 KB of cookies: 200 and the page" bash -c "curl -s -D '$work/hc' -H @'$work/cookies' '$base/' | grep -q '<title>Kiv VornViewer</title>' && grep -q '^HTTP/1.1 200' '$work/hc'"
check "100 KB of cookies: /devices too" bash -c "curl -s -H @'$work/cookies' '$base/devices' | grep -q '\"4242\"'"
# Every answer, refusals and errors too, says its type is not to be guessed;
# the page (and only the page) may not be framed.
key='Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='
up=(-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' -H "$key")
headers() { # headers NAME CURL-ARGS...: the answer's header lines in $work/hdr-NAME
  local name=$1; shift
  curl -s -o /dev/null -D "$work/hdr-$name" --max-time 2 "$@" || true
}
headers root "$base/"
headers live "$base/live"
headers head -I "$base/live"
headers not-modified -H "If-None-Match: $etag" "$base/"
headers devices "$base/devices"
headers robots "$base/robots.txt"
headers not-found "$base/nothing.js"
headers foreign-host -H 'Host: evil.example' "$base/devices"
headers plain-ws "$base/ws"
headers foreign-origin "${up[@]}" -H 'Origin: http://evil.example' "$base/ws"
headers upgrade "${up[@]}" "$base/ws"
has() { grep -qi "^$2: $3"$'\r'"\?$" "$work/hdr-$1"; }
for name in root live head not-modified devices robots not-found foreign-host plain-ws foreign-origin upgrade; do
  status=$(head -1 "$work/hdr-$name" | awk '{print $2}')
  check "$name ($status): X-Content-Type-Options: nosniff" has "$name" X-Content-Type-Options nosniff
done
check "statuses as meant" test "$(for n in root not-modified not-found foreign-host plain-ws foreign-origin upgrade; do head -1 "$work/hdr-$n" | awk '{printf "%s ", $2}'; done)" = "200 304 404 403 426 403 101 "
for name in root live head; do
  check "$name: Content-Security-Policy: frame-ancestors 'none'" has "$name" Content-Security-Policy "frame-ancestors 'none'"
done
for name in devices robots not-found; do
  check "$name: no Content-Security-Policy" bash -c "! grep -qi '^content-security-policy' '$work/hdr-$name'"
done
echo "$pass passed, $fail failed"
((fail == 0))
