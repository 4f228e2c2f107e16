"""The live page with many sensors read in step, as a desk with a hub of them
has it: the real viewer with 16 and then 32 simulated sensors, headless
Chromium on /live and beside it two raw WebSocket clients (python3-websockets)
that read everything at once. No connection may be closed, and every client
gets every reading: each sensor's first channel counts its conversions (0, 1,
2, ...), so a lost reading is a gap in that sensor's values.

usage: e2e_web_sensors.py VORNVIEWER STANDIN [SECONDS [SENSORS...]]
  SECONDS: how long the clients read (default 15); SENSORS: the sensor
  counts to run (default 16 32). A count with an "L" (such as 32L) runs
  large sensors: 14 channels whose names and units are 255 characters that
  the JSON writer escapes sixfold, so that the "devices" message passes
  1 MiB; a further such sensor is then plugged and unplugged while the
  clients read, so that "devices" goes to all of them between readings.
"""
import asyncio
import json
import sys
import time
import urllib.request

import websockets

from e2e_web import with_browser
from viewerproc import check, summary, Viewer, wait_for


def sensors(n):
    return [{"path": f"sim/hidraw{i}", "serial": 300000 + i, "conversion_time_ms": 20, "pause_time_ms": 100,
             "channels": [
                 {"short": "N", "name": "Conversions", "unit": "n", "display": 8, "value": 0, "step": 1},
                 {"short": "T", "name": "Temperature", "unit": "\u00b0C", "display": 10, "value": 21.5, "step": 0.01},
                 {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0, "step": 0.05},
                 {"short": "P", "name": "Pressure", "unit": "hPa", "display": 9, "value": 1013.2, "step": -0.1}]}
            for i in range(n)]


def large_sensors(n):
    """n sensors of 14 channels; each text is 255 characters that JSON
    writes as \u003c (six bytes): about 45 KB of "devices" per sensor."""
    out = []
    for i in range(n):
        chans = [{"short": "N", "name": "Conversions", "unit": "n", "display": 8, "value": 0, "step": 1}]
        chans += [{"short": f"C{c}", "name": "<" * 255, "unit": "&" * 255, "display": 10, "value": 1.5 * c,
                   "step": 0.01} for c in range(2, 15)]
        out.append({"path": f"sim/hidraw{i}", "serial": 300000 + i, "conversion_time_ms": 20, "pause_time_ms": 100,
                    "sensor_name": ">" * 255, "channels": chans})
    return out


async def plug_and_unplug(v, attached, extra, stop):
    """Plugs `extra` beside the `attached` sensors and unplugs it again, every
    3 s until told to stop; returns how often "devices" changed."""
    changes = 0
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 3)
        except asyncio.TimeoutError:
            pass
        v.set_sensors(attached + ([extra] if changes % 2 == 0 else []))
        changes += 1
    v.set_sensors(attached)
    return changes


# Counts what the page's own WebSocket receives: each reading's first value
# by sensor, the connections opened and every close with its code and reason.
COUNTER = r"""
window.__live = {opened: 0, closes: [], values: {}};
(function () {
  var Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(url, protocols) {
      super(url, protocols);
      window.__live.opened++;
      this.addEventListener("message", function (e) {
        var m;
        try { m = JSON.parse(e.data); } catch (x) { return; }
        if (m.type !== "rt-data") return;
        var v = window.__live.values;
        (v[m.data.serial] = v[m.data.serial] || []).push(m.data.values["1"][0].value);
      });
      this.addEventListener("close", function (e) { window.__live.closes.push([e.code, e.reason]); });
    }
  };
})();
"""


class RawClient:
    """Reads every message as soon as it comes, until told to stop."""

    def __init__(self, port):
        self.port = port
        self.values = {}
        self.closes = []
        self.stop = asyncio.Event()

    async def run(self):
        try:
            async with websockets.connect(f"ws://localhost:{self.port}/ws", origin=f"http://localhost:{self.port}",
                                          max_size=None) as ws:
                while not self.stop.is_set():
                    try:
                        raw = await asyncio.wait_for(ws.recv(), 0.2)
                    except asyncio.TimeoutError:
                        continue
                    m = json.loads(raw)
                    if m["type"] == "rt-data":
                        self.values.setdefault(m["data"]["serial"], []).append(m["data"]["values"]["1"][0]["value"])
        except websockets.exceptions.ConnectionClosed as e:
            self.closes.append((e.code, e.reason))


def devices(port):
    with urllib.request.urlopen(f"http://localhost:{port}/devices", timeout=5) as r:
        return json.loads(r.read())


def every_reading(who, values, serials, seconds):
    """Each sensor's values are consecutive conversions, none missing and none
    twice, over (nearly) the whole time; returns (received, expected)."""
    received = expected = 0
    bad = []
    for s in serials:
        v = [int(x) for x in values.get(str(s), values.get(s, []))]
        received += len(v)
        if not v:
            bad.append(f"{s}: none")
            continue
        expected += v[-1] - v[0] + 1
        if v != list(range(v[0], v[-1] + 1)):
            missing = sorted(set(range(v[0], v[-1] + 1)) - set(v))
            bad.append(f"{s}: {len(v)} readings, missing {missing[:5]}, order {v[:3]}...{v[-3:]}")
        elif len(v) < seconds - 3:
            bad.append(f"{s}: only {len(v)} readings")
    check(not bad and received == expected,
          f"{who}: every reading of {len(serials)} sensors ({received} of {expected}){'; ' + '; '.join(bad[:4]) if bad else ''}")
    return received, expected


async def run(b, exe, standin, n, seconds, large=False):
    serials = [300000 + i for i in range(n)]
    attached = large_sensors(n) if large else sensors(n)
    v = Viewer(exe, standin, sensors=attached).start()
    target = None
    try:
        port = v.port
        check(wait_for(lambda: len(devices(port)) == n, 30), f"{n} sensors attached")
        t = await b.call("Target.createTarget", {"url": "about:blank"}, session=False)
        target = t["targetId"]
        a = await b.call("Target.attachToTarget", {"targetId": target, "flatten": True}, session=False)
        b.session = a["sessionId"]
        await b.call("Page.enable")
        await b.call("Page.addScriptToEvaluateOnNewDocument", {"source": COUNTER})
        await b.call("Page.navigate", {"url": f"http://localhost:{port}/live"})
        check(await b.wait(f"document.querySelectorAll('.card').length === {n}", 30), f"page shows {n} sensor cards")

        raws = [RawClient(port), RawClient(port)]
        tasks = [asyncio.create_task(r.run()) for r in raws]
        if large:
            stop_plugging = asyncio.Event()
            extra = dict(large_sensors(n + 1)[-1], path="sim/hidraw-extra")
            plugging = asyncio.create_task(plug_and_unplug(v, attached, extra, stop_plugging))
            with urllib.request.urlopen(f"http://localhost:{port}/devices", timeout=5) as r:
                print(f'"devices" of {n} sensors: {len(r.read())} bytes')
        await asyncio.sleep(seconds)
        page = await b.eval("JSON.stringify(window.__live)")
        for r in raws:
            r.stop.set()
        await asyncio.gather(*tasks)
        if large:
            stop_plugging.set()
            print(f"plugged or unplugged a further sensor {await plugging} times")
        page = json.loads(page) if page else {"opened": 0, "closes": [["no counter"]], "values": {}}

        check(page["opened"] == 1 and not page["closes"],
              f"{n} sensors: the page's connection stays open ({page['opened']} opened, closes {page['closes'][:3]})")
        for i, r in enumerate(raws):
            check(not r.closes, f"{n} sensors: raw client {i + 1} is not closed ({r.closes[:3]})")
        figures = [every_reading(f"{n} sensors, page", page["values"], serials, seconds)]
        for i, r in enumerate(raws):
            figures.append(every_reading(f"{n} sensors, raw client {i + 1}", r.values, serials, seconds))
        print(f"figures: {n} sensors, {seconds} s: " +
              ", ".join(f"{w} {got}/{want}" for w, (got, want) in zip(("page", "raw 1", "raw 2"), figures)))
        slow = [l for l in v.output() if "too slow" in l or "failed to write msg" in l]
        check(not slow, f"{n} sensors: no slow-client or write failure lines ({slow[:2]})")
    finally:
        if target:
            b.session = None
            await b.call("Target.closeTarget", {"targetId": target}, session=False)
        v.stop()


def main():
    exe, standin = sys.argv[1:3]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    counts = sys.argv[4:] or ["16", "32"]
    async def all_counts(b):
        for n in counts:
            await run(b, exe, standin, int(n.rstrip("L")), seconds, n.endswith("L"))

    return summary() if with_browser(all_counts) else 77


if __name__ == "__main__":
    sys.exit(main())
