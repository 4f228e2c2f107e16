"""The page in headless Chromium (Debian's), served by the real viewer with a
simulated sensor: the sensor card, a plot that grows with readings, the
reconnection after the viewer restarts, the plots' axis labels (rising,
flat and one-point series, and a table of series drawn on their own), plots
far below the view that keep their points undrawn until scrolled to, and
that no page can show the live page in a frame.
Screenshots go to ARTEFACTS.

The browser is driven over its DevTools protocol with python3-websockets.
usage: e2e_web.py VORNVIEWER STANDIN ARTEFACTS
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

from viewerproc import check, summary, Viewer, wait_for


def find_chromium():
    for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if os.access(p, os.X_OK):
            return p
    return None


def with_browser(go):
    """Runs the coroutine go(browser) on a connected headless Chromium and
    closes it after; False when no Chromium is installed."""
    exe = find_chromium()
    if not exe:
        print("chromium not installed")
        return False
    b = Browser(exe)

    async def connected():
        await b.connect()
        await go(b)

    try:
        asyncio.run(connected())
    finally:
        b.close()
    return True


class Browser:
    def __init__(self, exe):
        self.dir = tempfile.mkdtemp(prefix="vorn-chromium-")
        args = [exe, "--headless", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.dir, "--remote-debugging-port=0", "--window-size=1280,800",
                "--disable-gpu", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run its sandbox as root
        # Chromium's own temporary files go into this folder too: it is killed
        # at the end and would leave them behind.
        tmp = os.path.join(self.dir, "tmp")
        os.mkdir(tmp)
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True, env=dict(os.environ, TMPDIR=tmp))
        port_file = os.path.join(self.dir, "DevToolsActivePort")
        if not wait_for(lambda: os.path.exists(port_file) and len(open(port_file).read().split()) >= 2, 30):
            raise RuntimeError("chromium did not start")
        port, path = open(port_file).read().split()[:2]
        self.url = f"ws://127.0.0.1:{port}{path}"
        self.ws = None
        self.next_id = 0
        self.session = None

    async def connect(self):
        self.ws = await websockets.connect(self.url, max_size=None)

    async def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        await self.ws.send(json.dumps(msg))
        while True:
            r = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if r.get("id") == self.next_id:
                if "error" in r:
                    raise RuntimeError(f"{method}: {r['error']}")
                return r.get("result", {})

    async def open(self, url):
        t = await self.call("Target.createTarget", {"url": url}, session=False)
        a = await self.call("Target.attachToTarget", {"targetId": t["targetId"], "flatten": True}, session=False)
        self.session = a["sessionId"]

    async def eval(self, expr):
        r = await self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True})
        return r.get("result", {}).get("value")

    async def wait(self, expr, limit=20.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if await self.eval(expr):
                return True
            await asyncio.sleep(0.1)
        return bool(await self.eval(expr))

    async def screenshot(self, path):
        r = await self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as f:
            f.write(base64.b64decode(r["data"]))

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# The console's rules for 32-bit floats (fixed and exponent forms rounded
# correctly, ties to even; %g the shortest float32 digits).
FORMAT_CASES = [
    ("%0.2f", "21.456", "21.46"),
    ("%0.3e", "1234.56", "1.235e+03"),
    ("%g", "1234567", "1.234567e+06"),
    ("%g", "3.1415927", "3.1415927"),
    ("%g", "0.1", "0.1"),
    ("%g", "0.00001", "1e-05"),
    ("%g", "100000", "100000"),
    ("%0.2f", "0.125", "0.12"),
    ("%0.0f", "2.5", "2"),
    ("%0.1f", "-0.04", "-0.0"),
    ("%0.4e", "9.99995", "1.0000e+01"),
    ("%0.2f", "NaN", "NaN"),
    ("%g", "-Infinity", "-Inf"),
]

# What is wrong with a plot's axis labels (the plotter keeps the boxes of the
# labels it drew and of the plot area in the canvas's data-labels): each axis
# has two labels or more, no two of an axis read the same, every label lies
# inside the canvas, value labels left of the plot area and time labels below
# it, and none overlaps another or the plot's title.
LABEL_PROBLEMS = r"""
window.labelProblems = function (c) {
  var L = JSON.parse(c.dataset.labels || "null");
  if (!L) return ["no labels drawn"];
  var out = [];
  function overlap(a, b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; }
  ["value", "time"].forEach(function (axis) {
    var seen = {};
    if (L[axis].length < 2) out.push(axis + " axis: " + L[axis].length + " label(s)");
    L[axis].forEach(function (b) {
      if (seen[b.text]) out.push(axis + " axis: '" + b.text + "' twice");
      seen[b.text] = true;
      if (b.x0 < 0 || b.y0 < 0 || b.x1 > L.w || b.y1 > L.h) out.push("'" + b.text + "' outside the canvas");
      if (axis === "value" ? b.x1 > L.area.x0 : b.y0 < L.area.y1) out.push("'" + b.text + "' in the plot area");
    });
  });
  var all = L.value.concat(L.time);
  var title = c.parentNode.querySelector(".title");
  if (title) {
    var r = title.getBoundingClientRect(), cr = c.getBoundingClientRect();
    var tb = { text: "title", x0: r.left - cr.left, x1: r.right - cr.left, y0: r.top - cr.top, y1: r.bottom - cr.top };
    all.forEach(function (b) { if (overlap(b, tb)) out.push("'" + b.text + "' overlaps the title"); });
  }
  for (var i = 0; i < all.length; i++)
    for (var j = i + 1; j < all.length; j++)
      if (overlap(all[i], all[j])) out.push("'" + all[i].text + "' overlaps '" + all[j].text + "'");
  return out;
};
window.plotLabels = function (name, fmt, points, w, h) {
  var box = document.createElement("div");
  box.className = "plot";
  box.style.cssText = "position:fixed;left:0;top:0;width:" + w + "px;height:" + h + "px";
  var c = document.createElement("canvas");
  box.appendChild(c);
  var t = document.createElement("div");
  t.className = "title";
  t.innerHTML = "<b>Tw4 (123456)</b> " + name;
  box.appendChild(t);
  document.body.appendChild(box);
  new VornPlot.Plot(c, fmt).setPoints(points);
  var r = { problems: labelProblems(c), labels: JSON.parse(c.dataset.labels || "null") };
  box.remove();
  return r;
};
true
"""

T0 = 1797650833000  # a fixed instant; labels are local clock times


def series(values, spacing_ms=1000):
    return [{"t": T0 + i * spacing_ms, "v": v} for i, v in enumerate(values)]


# Series whose labels came out the same on every tick, cut off or crowded:
# (name, format, points).
LABEL_CASES = [
    ("flat_small_value", "%0.2f", series([0.05] * 30)),
    ("one_point", "%0.2f", series([21.5])),
    ("rising_over_two_seconds", "%0.2f", series([21.5, 21.75, 22.0, 22.25])),
    ("below_the_last_digit", "%0.2f", series([21.5, 21.501, 21.503, 21.504], 100)),
    ("flat_integer_format", "%0.0f", series([600] * 10)),
    ("flat_exponent_format", "%0.2e", series([1.234e-7] * 10)),
    ("flat_shortest_format", "%g", series([3.1415927] * 10)),
    ("flat_zero", "%0.1f", series([0.0] * 10)),
    ("wide_over_an_hour", "%g", series([0, 250000, 1e6, 12.5], 1200000)),
    ("negative_falling", "%0.1f", series([-0.2, -5.3, -12.25, -40.0], 60000)),
    ("points_300_ms_apart", "%0.2f", series([1.0, 1.5], 300)),
]

FLAT_SENSORS = [
    {"path": "sim/hidraw%d" % i, "serial": serial, "sensor_name": "Tw4",
     "channels": [{"short": "T", "name": "Temperature", "unit": "\u00b0C", "display": 10, "value": value},
                  {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0}]}
    for i, (serial, value) in enumerate([(200001, 0.05), (200002, 21.5), (200003, -3.0)])
]


# More plots than the grid shows: 12 sensors of two channels, one plot a row.
MANY_SENSORS = [
    {"path": "sim/hidraw%d" % i, "serial": 210000 + i, "sensor_name": "Tw4",
     "channels": [{"short": "T", "name": "Temperature", "unit": "\u00b0C", "display": 10, "value": 20.0 + i, "step": 0.1},
                  {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0, "step": 0.5}]}
    for i in range(12)]


async def far_plots(b, viewer, artefacts):
    """A plot far below the view counts its points but is not drawn; scrolled
    into view it is drawn with all of them, labels and all."""
    viewer.set_sensors(MANY_SENSORS)
    check(await b.wait("document.querySelectorAll('.plot').length === 24"), "24 plots")
    # The grid's first and last plot (plots keep the order in which they came).
    first, last = "document.querySelector('.plot')", "Array.from(document.querySelectorAll('.plot')).pop()"
    points = lambda p: f"Number({p}.dataset.points || 0)"
    drawn = lambda p: f"Number({p}.querySelector('canvas').dataset.drawn || 0)"
    ok = await b.wait(f"{points(last)} >= 3 && {drawn(first)} >= 3")
    check(ok, "the first plot is drawn, the last counts points "
              f"({await b.eval(f'[{points(first)}, {drawn(first)}, {points(last)}, {drawn(last)}]')})")
    far = await b.eval(f"[{drawn(last)}, {points(last)}, {last}.getBoundingClientRect().top, innerHeight]")
    check(far is not None and far[0] == 0 and far[2] > 2 * far[3],
          f"the last plot, far below the view, is not drawn (drawn, points, top, view height: {far})")
    await b.eval(f"{last}.scrollIntoView(); true")
    n = await b.eval(points(last))
    check(await b.wait(f"{drawn(last)} >= {n}"), f"scrolled into view, the last plot is drawn with its {n}+ points")
    await b.eval(LABEL_PROBLEMS)
    probs = await b.eval(f"labelProblems({last}.querySelector('canvas'))")
    check(probs == [], f"its labels distinct and inside ({probs})")
    await b.screenshot(os.path.join(artefacts, "viewer-page-scrolled.png"))


async def check_labels(b, table=False):
    """Every plot of the page; with `table` also LABEL_CASES on canvases of two sizes."""
    await b.eval(LABEL_PROBLEMS)
    problems = await b.eval("Array.from(document.querySelectorAll('.plot')).map(function (p) {"
                            " return [p.dataset.key, labelProblems(p.querySelector('canvas'))]; })")
    for key, probs in problems or [["no plots", ["none"]]]:
        check(not probs, f"plot {key}: labels distinct and inside ({probs})")
    for name, fmt, points in LABEL_CASES if table else []:
        for w, h in ((600, 200), (300, 200)):
            r = await b.eval(f"plotLabels({json.dumps(name)}, {json.dumps(fmt)}, {json.dumps(points)}, {w}, {h})")
            texts = r and r["labels"] and {axis: [x["text"] for x in r["labels"][axis]] for axis in ("value", "time")}
            check(r is not None and not r["problems"], f"{name} at {w}x{h}: {r and r['problems']} {texts}")


# Shows a path of the viewer in a frame of the page at hand; "refused" when
# the browser would not (its error page is not the frame's own origin).
FRAME = r"""
window.framed = function (src) {
  return new Promise(function (done) {
    var f = document.createElement("iframe");
    f.onload = function () {
      var d = null;
      try { d = f.contentDocument; } catch (e) {}
      done(d ? "shown: " + (d.title || d.body.innerText.slice(0, 20)) : "refused");
    };
    f.src = src;
    document.body.appendChild(f);
  });
};
true
"""


async def framing(b, port):
    """The page refuses every frame, even one of the viewer's own answers;
    an answer without the refusal (robots.txt) shows, so the check can see
    a frame that loads."""
    await b.open(f"http://localhost:{port}/robots.txt")
    check(await b.wait("document.readyState === 'complete'"), "robots.txt as the framing page")
    await b.eval(FRAME)
    for path, want in (("/live", "refused"), ("/", "refused"), ("/robots.txt", "shown: # https://www.robots")):
        r = await b.call("Runtime.evaluate", {"expression": f"framed({json.dumps(path)})", "awaitPromise": True,
                                              "returnByValue": True})
        got = r.get("result", {}).get("value")
        check(got == want, f"{path} in a frame: {want} ({got!r})")


POINTS = "Number((document.querySelector('.plot[data-key=\"123456/1\"]') || {dataset: {}}).dataset.points || 0)"


async def run(viewer, artefacts):
    b = Browser(find_chromium())
    try:
        await b.connect()
        port = viewer.port
        await b.open(f"http://localhost:{port}/")
        check(await b.wait("document.querySelectorAll('.card').length === 1"), "one sensor card")
        card = await b.eval("document.querySelector('.card').innerText")
        check(card is not None and "Tw4" in card and "123456" in card and "Temperature" in card and "Humidity" in card,
              f"card shows name, serial and channels ({card!r})")
        check(card is not None and "Port sim/hidraw0" in card, "card shows the port")
        check(await b.eval("location.pathname") == "/live", "'/' goes to /live inside the page")
        check(await b.eval("document.title") == "Kiv VornViewer", "title")
        check(await b.eval("document.querySelectorAll('.plot').length") == 2, "one plot per channel")
        check(await b.wait(POINTS + " >= 2"), "plot has readings")
        n1 = await b.eval(POINTS)
        check(await b.wait(POINTS + f" > {n1}"), f"plot grows ({n1} -> more)")
        val = await b.eval("document.querySelector('.val[data-key=\"123456/1\"]').textContent")
        check(isinstance(val, str) and val.endswith(" \u00b0C") and len(val.split(" ")[0].split(".")[-1]) == 2,
              f"latest value with the channel's format ({val!r})")
        check(await b.wait("document.getElementById('versions').textContent === '(v0.5/v2.1)'"), "footer versions")
        # The page formats as the console does: the card's value is a console line's.
        shown = val.rsplit(" ", 1)[0] if isinstance(val, str) else None
        check(shown is not None and any(l == f"- Temperature: {shown} \u00b0C" for l in viewer.output()),
              f"card value {shown!r} is printed on the console too")
        for fmt, v, want in FORMAT_CASES:
            got = await b.eval(f"VornFormat.sprintf({json.dumps(fmt)}, {v})")
            check(got == want, f"page formats {v} with {fmt} as {want!r} (got {got!r})")
        await check_labels(b, table=True)
        await b.screenshot(os.path.join(artefacts, "viewer-page.png"))

        viewer.stop()
        check(await b.wait("document.body.dataset.ws === 'closed'"), "page sees the viewer gone")
        viewer.start()
        # Another test's viewer may take the port in between (the port search
        # is the program's own): try a few restarts before calling it a failure.
        for _ in range(5):
            if viewer.port == port:
                break
            viewer.stop()
            time.sleep(0.5)
            viewer.start()
        check(viewer.port == port, f"restarted viewer serves the same port ({viewer.port})")
        check(await b.wait("document.body.dataset.ws === 'open'", 20), "page reconnects")
        n2 = await b.eval(POINTS)
        check(await b.wait(POINTS + f" > {n2}", 20), "plot grows again after the restart")
        await b.screenshot(os.path.join(artefacts, "viewer-page-reconnected.png"))

        # Three sensors whose values stand still: each plot's axes still read
        # a range of distinct labels, from the first point on.
        viewer.set_sensors(FLAT_SENSORS)
        check(await b.wait("document.querySelectorAll('.card').length === 3"), "three sensor cards")
        flat_points = "Array.from(document.querySelectorAll('.plot[data-key^=\"20000\"]'))" \
                      ".map(function (p) { return Number(p.dataset.points || 0); })"
        check(await b.wait(flat_points + ".filter(function (n) { return n >= 1; }).length === 6"), "six plots, one point each")
        await check_labels(b)
        await b.screenshot(os.path.join(artefacts, "viewer-page-one-point.png"))
        check(await b.wait(flat_points + ".every(function (n) { return n >= 3; })"), "flat series of three points")
        await check_labels(b)
        await b.screenshot(os.path.join(artefacts, "viewer-page-flat.png"))
        await far_plots(b, viewer, artefacts)
        await framing(b, viewer.port)
    finally:
        b.close()


def main():
    exe, standin, artefacts = sys.argv[1:4]
    if not find_chromium():
        print("chromium not installed")
        return 77
    os.makedirs(artefacts, exist_ok=True)
    v = Viewer(exe, standin).start()
    try:
        asyncio.run(run(v, artefacts))
    finally:
        v.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
