#!/usr/bin/env python3
"""GUI-thread cost of the value window in the real program, beside bench_measval.

    xvfb-run -a -s "-screen 0 1280x1024x24" \\
        python3 benchmarks/configurator/measval_real.py build [seconds]

Runs the real configurator (vornconfigurator_e2e: the product's main and
library) on the xcb platform under the X server of DISPLAY, with the hidapi
stand-in and a 14-channel simulated sensor whose values move at every
conversion (100 ms conversion, 900 ms pause: a read period of 1 s). The test
driver plugin clicks Read and "Measuring values" and is then left alone; the
GUI thread's CPU time (the first field of /proc/<pid>/task/<pid>/schedstat)
is taken over `seconds` (default 35), once with the idle main window and
once with the value window shown, and divided by the records read meanwhile
(ReadCurrentData requests in the stand-in's trace). No accessibility bridge.
Then bench_measval of the same build runs once on the same X server
(same-length records, 20 periods at the window's pace), and both figures are
printed side by side.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHANNELS = 14
READ_CURRENT_DATA = 9


def cpu_ns(pid):
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[0])


def reads(app):
    return app.commands().count(READ_CURRENT_DATA)


def main():
    if len(sys.argv) < 2 or not os.environ.get("DISPLAY"):
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 35.0
    os.environ.update({
        "VORN_E2E_PROGRAM": os.path.join(build, "configurator", "vornconfigurator_e2e"),
        "VORN_E2E_PRELOAD": os.path.join(build, "tests", "sim", "standin",
                                         "libvornsim-hidapi.so"),
        "VORN_E2E_PLUGIN_DIR": os.path.join(build, "tests", "configurator", "e2e", "plugins"),
    })
    sys.path.insert(0, os.path.join(ROOT, "tests", "configurator", "e2e"))
    from vorne2e import Configurator, sensor

    # Values that keep their length for the whole run, as a sensor's mostly do.
    channels = [{"short": "C%d" % i, "name": "Channel %d" % i, "unit": "U%d" % i,
                 "display": 10, "value": 10.0 + 5 * i, "step": 0.01 * (i + 1)}
                for i in range(1, CHANNELS + 1)]
    entry = sensor(9001, channels=channels, conversion_time_ms=100, pause_time_ms=900)
    quiet = {"QT_ACCESSIBILITY": "0", "NO_AT_BRIDGE": "1"}
    with Configurator([entry], platform="xcb", env=quiet) as app:
        pid = app.proc.pid
        app.wait_entries(1)
        mark = app.mark()
        app.read()
        app.wait_status("Reading configuration succeeded", since=mark)
        time.sleep(3)  # the status message's time-out passes first
        c0 = cpu_ns(pid)
        time.sleep(seconds / 4)
        idle_ms_per_s = (cpu_ns(pid) - c0) / 1e6 / (seconds / 4)

        mark = app.mark()
        app.click("but_val")
        app.wait_shown("MeasValDialog", since=mark)
        geometry = app.get(window="MeasValDialog")["geometry"]
        app.wait_until(lambda: reads(app) >= 3, timeout=10, what="three records")
        r0, c0, t0 = reads(app), cpu_ns(pid), time.monotonic()
        time.sleep(seconds)
        r1, c1, t1 = reads(app), cpu_ns(pid), time.monotonic()
        app.close()
    records = r1 - r0
    real_ms = (c1 - c0) / 1e6 / max(records, 1)

    bench = os.path.join(build, "benchmarks", "configurator", "bench_measval")
    out = subprocess.run([bench, "--benchmark_filter=same_length", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True,
                         env=dict(os.environ, QT_QPA_PLATFORM="xcb", **quiet)).stdout
    result = json.loads(out)["benchmarks"][0]
    bench_ms = result["cpu_time"] / 1e3  # microseconds -> ms

    print("value window %dx%d, %d channels, 1 s period" % (geometry[2], geometry[3], CHANNELS))
    print("idle main window:     %.3f ms/s" % idle_ms_per_s)
    print("real program:         %.3f ms per record (%d records in %.1f s)" % (
        real_ms, records, t1 - t0))
    print("bench_measval:        %.3f ms per period (%s, %d periods, xcb)" % (
        bench_ms, result["name"], result["iterations"]))
    print("benchmark / real:     %.2f" % (bench_ms / real_ms))


if __name__ == "__main__":
    main()
