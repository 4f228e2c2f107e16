"""What the real viewer spends serving the live page: vornviewer with N
simulated sensors (those of tests/viewer/publish/e2e_web_sensors.py, read in
step), headless Chromium on /live, and over SECONDS the viewer's CPU time
(all threads, /proc/PID/stat), its context switches (voluntary and not,
summed over /proc/PID/task/*/status) and the readings the page received.
The simulated sensors run inside the viewer (hidapi stand-in), so the CPU
includes their work.

usage: page_cost.py BUILD_DIR SENSORS [SECONDS=30]
"""
import asyncio
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "viewer", "publish"))

from e2e_web import Browser, find_chromium  # noqa: E402
from e2e_web_sensors import COUNTER, devices, sensors  # noqa: E402
from viewerproc import Viewer, wait_for  # noqa: E402


def cpu_seconds(pid):
    st = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(st[11]) + int(st[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    vol = invol = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        invol += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return vol, invol


async def measure(build, n, seconds):
    exe = os.path.join(build, "viewer", "vornviewer")
    standin = os.path.join(build, "tests", "sim", "standin", "libvornsim-hidapi.so")
    b = Browser(find_chromium())
    v = Viewer(exe, standin, sensors=sensors(n)).start()
    try:
        await b.connect()
        port = v.port
        if not wait_for(lambda: len(devices(port)) == n, 30):
            raise RuntimeError("sensors not attached")
        t = await b.call("Target.createTarget", {"url": "about:blank"}, session=False)
        a = await b.call("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True}, session=False)
        b.session = a["sessionId"]
        await b.call("Page.enable")
        await b.call("Page.addScriptToEvaluateOnNewDocument", {"source": COUNTER})
        await b.call("Page.navigate", {"url": f"http://localhost:{port}/live"})
        if not await b.wait(f"document.querySelectorAll('.card').length === {n}", 30):
            raise RuntimeError("page shows no cards")
        await asyncio.sleep(5)
        pid = v.proc.pid
        got0 = json.loads(await b.eval("JSON.stringify(window.__live)"))
        c0, s0, t0 = cpu_seconds(pid), switches(pid), time.monotonic()
        await asyncio.sleep(seconds)
        c1, s1, t1 = cpu_seconds(pid), switches(pid), time.monotonic()
        got1 = json.loads(await b.eval("JSON.stringify(window.__live)"))
        dt = t1 - t0
        readings = sum(len(x) for x in got1["values"].values()) - sum(len(x) for x in got0["values"].values())
        print(f"{n} sensors, {dt:.0f} s: viewer CPU {100 * (c1 - c0) / dt:.1f} %, "
              f"context switches {(s1[0] - s0[0]) / dt:.0f}/s voluntary + {(s1[1] - s0[1]) / dt:.0f}/s not, "
              f"page read {readings / dt:.0f} readings/s, closes {got1['closes'][:3]}", flush=True)
    finally:
        b.close()
        v.stop()


def main():
    build, n = sys.argv[1], int(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    if not find_chromium():
        print("chromium not installed")
        return 77
    asyncio.run(measure(build, n, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
