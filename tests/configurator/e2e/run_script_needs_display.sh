#!/usr/bin/env bash
# scripts/run-configurator.sh without a display: one line on standard error,
# exit status 2, and nothing installed or built (it ends at once).
set -u
err=$(mktemp)
trap 'rm -f "$err"' EXIT
start=$(date +%s)
env -u DISPLAY -u WAYLAND_DISPLAY bash "$1/scripts/run-configurator.sh" 2>"$err" >/dev/null
rc=$?
took=$(($(date +%s) - start))
lines=$(wc -l <"$err")
cat "$err"
[[ $rc -eq 2 ]] || { echo "exit status $rc, not 2"; exit 1; }
[[ $lines -eq 1 ]] || { echo "$lines lines, not one"; exit 1; }
grep -q "needs a display" "$err" || { echo "no word of the display"; exit 1; }
[[ $took -le 2 ]] || { echo "took $took s: it did more than check"; exit 1; }
