"""Where the live page spends its time with many sensors: the real viewer with
N simulated sensors (those of e2e_web_sensors.py), headless Chromium on /live,
and every INTERVAL seconds the page's own counters from the DevTools
protocol (Performance.getMetrics: task, script, layout and style time, DOM
nodes, JS heap) against the readings the page received in that interval,
with how late the readings were when the page handled them. With --profile,
the last interval also records a CPU profile and prints the functions with
the most self time. --throttle R slows the page's main thread R times
(the DevTools CPU throttling), as on a slower machine. A measurement, not a
test: it checks nothing.

usage: web_page_cost.py VORNVIEWER STANDIN [--seconds S] [--interval I]
                        [--sensors N] [--profile] [--throttle R]
"""
import argparse
import asyncio
import collections
import json

from e2e_web import with_browser
from e2e_web_sensors import devices, sensors
from viewerproc import Viewer, wait_for

# Counts the readings of the page's own WebSocket and how late each one
# reaches the page: the time from the reading's time stamp to the message's
# dispatch (this listener runs just before the page's own handler), which
# grows when the page falls behind its messages.
LATENCY = r"""
window.__cost = {readings: 0, lateSum: 0, lateMax: 0, closes: 0};
(function () {
  var Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      this.addEventListener("message", function (e) {
        if (e.data.indexOf('"type":"rt-data"') < 0) return;
        var m = /"time":"([^"]+)"/.exec(e.data);
        var late = m ? Date.now() - Date.parse(m[1].replace(/(\.\d{3})\d+/, "$1")) : 0;
        var c = window.__cost;
        c.readings++;
        c.lateSum += late;
        if (late > c.lateMax) c.lateMax = late;
      });
      this.addEventListener("close", function () { window.__cost.closes++; });
    }
  };
})();
"""

METRICS = ("TaskDuration", "ScriptDuration", "LayoutDuration", "RecalcStyleDuration", "LayoutCount",
           "RecalcStyleCount", "Nodes", "JSHeapUsedSize")


async def metrics(b):
    r = await b.call("Performance.getMetrics")
    return {m["name"]: m["value"] for m in r["metrics"]}


def hot_functions(profile, top=15):
    """Self time by function of a Profiler.stop profile, in ms."""
    nodes = {n["id"]: n for n in profile["nodes"]}
    dt = collections.Counter()
    stamps = profile["timeDeltas"]
    for sample, delta in zip(profile["samples"][1:], stamps[1:]):
        dt[sample] += delta
    by = collections.Counter()
    for nid, us in dt.items():
        f = nodes[nid]["callFrame"]
        by[f"{f['functionName'] or '(anonymous)'} {f['url'].rsplit('/', 1)[-1]}:{f['lineNumber'] + 1}"] += us / 1000
    return by.most_common(top)


async def run(b, exe, standin, n, seconds, interval, profile, throttle):
    v = Viewer(exe, standin, sensors=sensors(n)).start()
    try:
        port = v.port
        if not wait_for(lambda: len(devices(port)) == n, 30):
            raise RuntimeError(f"{n} sensors not attached")
        await b.open("about:blank")
        await b.call("Page.enable")
        await b.call("Performance.enable", {"timeDomain": "threadTicks"})
        if throttle > 1:
            await b.call("Emulation.setCPUThrottlingRate", {"rate": throttle})
        await b.call("Page.addScriptToEvaluateOnNewDocument", {"source": LATENCY})
        await b.call("Page.navigate", {"url": f"http://localhost:{port}/live"})
        if not await b.wait(f"document.querySelectorAll('.card').length === {n}", 30):
            raise RuntimeError("page shows no cards")
        print(f"{n} sensors, {seconds} s, one line per {interval} s; times are the page's main thread per reading"
              + (f", slowed {throttle:g} times" if throttle > 1 else ""))
        print(" at s  readings/s  task ms  script ms  layout ms  style ms  layouts  late avg/max ms  nodes  heap MB")
        prev = await metrics(b)
        prev_c = await b.eval("JSON.stringify(window.__cost)")
        prev_c = json.loads(prev_c)
        t = 0
        while t < seconds:
            last = t + interval >= seconds
            if last and profile:
                await b.call("Profiler.enable")
                await b.call("Profiler.setSamplingInterval", {"interval": 200})
                await b.call("Profiler.start")
            await asyncio.sleep(interval)
            t += interval
            cur = await metrics(b)
            c = json.loads(await b.eval("JSON.stringify(window.__cost)"))
            got = c["readings"] - prev_c["readings"]
            per = max(1, got)

            def d(name, scale=1000.0):
                return (cur[name] - prev[name]) * scale / per
            late = (c["lateSum"] - prev_c["lateSum"]) / per
            print(f"{t:5d}  {got / interval:10.1f}  {d('TaskDuration'):7.2f}  {d('ScriptDuration'):9.2f}  "
                  f"{d('LayoutDuration'):9.2f}  {d('RecalcStyleDuration'):8.2f}  {d('LayoutCount', 1):7.2f}  "
                  f"{late:7.0f}/{c['lateMax']:<7.0f}  {cur['Nodes']:5.0f}  {cur['JSHeapUsedSize'] / 1e6:7.1f}"
                  + (f"  closes {c['closes']}" if c["closes"] else ""), flush=True)
            c["lateMax"] = 0
            await b.eval("window.__cost.lateMax = 0")
            prev, prev_c = cur, c
            if last and profile:
                p = (await b.call("Profiler.stop"))["profile"]
                print(f"self time in the last {interval} s (ms):")
                for name, ms in hot_functions(p):
                    print(f"  {ms:8.1f}  {name}")
    finally:
        v.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("viewer")
    ap.add_argument("standin")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--interval", type=int, default=10)
    ap.add_argument("--sensors", type=int, default=64)
    ap.add_argument("--profile", action="store_true")
    ap.add_argument("--throttle", type=float, default=1)
    a = ap.parse_args()
    async def go(b):
        await run(b, a.viewer, a.standin, a.sensors, a.seconds, a.interval, a.profile, a.throttle)

    return 0 if with_browser(go) else 77


if __name__ == "__main__":
    raise SystemExit(main())
