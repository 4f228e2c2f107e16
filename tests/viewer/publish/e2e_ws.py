"""The WebSocket feed of the real viewer, seen by an independent client
(python3-websockets): greeting order, data messages refused, foreign Origin
refused, frames larger than the read limit refused at their header (the
process's memory stays where it was). The slow-client close and the end of a
client that stops reading are checked against ws_slow_server, which sends
large messages (the viewer's own messages are small and rare).

usage: e2e_ws.py VORNVIEWER STANDIN WS_SLOW_SERVER
"""
import asyncio
import json
import re
import socket
import subprocess
import sys
import threading
import time

import websockets

from viewerproc import check, summary, Viewer, wait_for


async def greeting(port):
    async with websockets.connect(f"ws://localhost:{port}/ws", origin=f"http://localhost:{port}") as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), 10))
        second = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(first == {"type": "version", "data": {"core": "v0.5", "name": "vornviewer"}}, "greeting: version first")
        check(second["type"] == "devices", "greeting: devices second")
        dev = second["data"].get("123456", {})
        check(list(second["data"].keys()) == ["123456"] and dev.get("Serial") == 123456, "devices: the simulated sensor")
        check(list(dev.keys()) == ["Serial", "Name", "SwVers", "Channels", "Address"], "device JSON key order")
        ch = dev.get("Channels", {})
        check(list(ch.keys()) == ["1", "2"] and ch["1"] == {"Nb": 1, "Name": "Temperature", "Unit": "\u00b0C", "Fmt": "%0.2f"},
              "device JSON channels")
        # live data follows
        for _ in range(10):
            msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if msg["type"] == "rt-data":
                d = msg["data"]
                check(d["serial"] == 123456 and list(d["values"].keys()) == ["1", "2"], "rt-data keys")
                v = d["values"]["1"]
                check(len(v) == 1 and list(v[0].keys()) == ["value", "time"], "rt-data value and time")
                break
        else:
            check(False, "rt-data arrives")


async def data_message(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        await ws.send("hello")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.exceptions.ConnectionClosed as e:
            check(e.code == 1008 and e.reason == "unexpected data message", f"data message closes 1008 ({e.code} {e.reason!r})")


async def foreign_origin(port, host="evil.example"):
    try:
        async with websockets.connect(f"ws://localhost:{port}/ws", origin=f"http://{host}"):
            check(False, "foreign origin refused")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 403, f"foreign origin {host} refused with 403 ({e.status_code})")


def refusals_summed_up(v):
    """The refusals after the first are summed up in one line when the 10 s
    window ends; it names the function that logs refusals as its caller."""
    summary = lambda: [l for l in v.output() if "more refused WebSocket upgrades within 10s" in l]
    wait_for(lambda: summary(), 15)
    lines = summary()
    check(len(lines) == 1 and 'the last: request Origin \\"http://other.example\\"' in lines[0],
          f"one line sums up the later refusals ({lines})")
    check(bool(lines) and re.search(r'file="httpserver\.cpp:\d{3,}:logRefus:"$', lines[0]),
          f"the summary names its function ({lines[-1:]})")


async def slow_client(port):
    # A small receive buffer and a client that stops reading: the server's
    # queue overflows and it closes the connection with 1008.
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    async with websockets.connect(f"ws://localhost:{port}/ws", sock=sock, max_queue=1, max_size=None,
                                  read_limit=4096) as ws:
        await asyncio.sleep(3)  # not reading while the server publishes
        got = 0
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
                got += 1
        except websockets.exceptions.ConnectionClosed as e:
            check(e.code == 1008 and e.reason == "connection too slow to keep up with messages",
                  f"slow client closed 1008 after {got} messages ({e.code} {e.reason!r})")


class SlowServer:
    """ws_slow_server: its port, and when its subscriber count changed."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.counts = []  # (monotonic time, subscribers)
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("subscribers "):
                with self._lock:
                    self.counts.append((time.monotonic(), int(line.split()[1])))

    def when(self, count, after):
        """The first time from `after` on that the server had `count` subscribers."""
        with self._lock:
            return next((t for t, n in self.counts if t >= after and n == count), None)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


async def stopped_client(srv):
    """A client that never reads: the server ends its connection within 10 s."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", srv.port))
    async with websockets.connect(f"ws://localhost:{srv.port}/ws", sock=sock, max_queue=1, max_size=None,
                                  read_limit=4096, close_timeout=1):
        since = time.monotonic()
        # Not reading; the library reads only what fits its small queue.
        wait_for(lambda: srv.when(0, since) is not None, 20)
        gone = srv.when(0, since)
        took = "not closed" if gone is None else f"{gone - since:.1f} s"
        check(gone is not None and gone - since < 10, f"a client that stops reading is closed within 10 s ({took})")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def big_frames(port, pid, clients=40, size=15 * 1024 * 1024):
    """Clients that each send most of a 15 MB frame and keep the connection."""
    before = rss_mb(pid)
    socks = []
    refused = 0
    for i in range(clients):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
        if not head.startswith(b"HTTP/1.1 101"):
            check(False, f"upgrade {i}: {head[:40]!r}")
            return
        s.sendall(b"\x82\xff" + size.to_bytes(8, "big") + b"\x01\x02\x03\x04")
        s.settimeout(2)
        chunk = b"x" * (1024 * 1024)
        try:
            for _ in range(size // len(chunk) - 1):
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            refused += 1
        socks.append(s)
    time.sleep(0.5)
    held = rss_mb(pid)
    for s in socks:
        s.close()
    time.sleep(1.0)
    after = rss_mb(pid)
    print(f"memory: {before:.1f} MB before, {held:.1f} MB with {clients} clients, {after:.1f} MB after")
    check(refused == clients, f"every 15 MB frame refused before its end ({refused} of {clients})")
    check(held - before < 10 and after - before < 10, "the clients leave the process within 10 MB of where it was")


def main():
    viewer, standin, slow_server = sys.argv[1:4]
    with Viewer(viewer, standin) as v:
        port = v.port
        wait_for(lambda: any("123456" in l and "Serial" in l for l in v.output()), 15)
        asyncio.run(greeting(port))
        asyncio.run(data_message(port))
        asyncio.run(foreign_origin(port))
        asyncio.run(foreign_origin(port, "other.example"))
        big_frames(port, v.proc.pid)
        check(v.proc.poll() is None, "the viewer still runs")
        refusals_summed_up(v)
    srv = SlowServer(slow_server)
    try:
        asyncio.run(slow_client(srv.port))
        asyncio.run(stopped_client(srv))
    finally:
        srv.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
