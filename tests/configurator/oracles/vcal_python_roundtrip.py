#!/usr/bin/python3
"""Reads a calibration-data file with Python's json and writes it again the
way the file is written (two blanks per level, ASCII only): exit 0 when the
text comes back byte for byte, so both read the same values."""
import json
import sys

with open(sys.argv[1], "rb") as f:
    text = f.read().decode("ascii")
again = json.dumps(json.loads(text), indent=2)
if again != text:
    sys.stderr.write(again)
    sys.exit(1)
