"""The page in headless Chromium (Debian's), served by the real viewer with a
simulated sensor: the sensor card, a plot that grows with readings, and the
reconnection after the viewer restarts. Screenshots go to ARTEFACTS.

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

from viewerproc import Viewer, wait_for

FAILED = []
PASSED = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    (PASSED if cond else FAILED).append(what)


def find_chromium():
    for p in ("/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if os.access(p, os.X_OK):
            return p
    return None


class Browser:
    def __init__(self, exe):
        self.dir = tempfile.mkdtemp(prefix="vorn-chromium-")
        args = [exe, "--headless", "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.dir, "--remote-debugging-port=0", "--window-size=1280,800",
                "--disable-gpu", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run its sandbox as root
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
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
    print(f"{len(PASSED)} passed, {len(FAILED)} failed")
    return 1 if FAILED else 0


if __name__ == "__main__":
    sys.exit(main())
