"""The viewer's memory for many browsers that are greeted and never read:
vornviewer with SENSORS large simulated sensors (e2e_web_sensors.py's, about
42 KB of "devices" each), CLIENTS WebSocket upgrades on loopback that never
read a byte, and the viewer's resident memory before (VmRSS) and at its
peak (VmHWM) while they are connected (before the write time-out ends them),
and what the system holds unsent for them (ss's Send-Q, summed).

usage: greet_rss.py BUILD_DIR [SENSORS=24] [CLIENTS=1100]
"""
import base64
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "viewer", "publish"))

from e2e_web_sensors import large_sensors  # noqa: E402
from viewerproc import Viewer, wait_for  # noqa: E402


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024  # MB (kB / 1024)
    return 0


def send_queues(port):
    """The viewer's established connections on `port` and the bytes the
    system holds unsent for them (ss's Send-Q)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True).stdout.splitlines()
    return len(out), sum(int(line.split()[1]) for line in out)


def main():
    build = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 1100
    exe = os.path.join(build, "viewer", "vornviewer")
    standin = os.path.join(build, "tests", "sim", "standin", "libvornsim-hidapi.so")
    v = Viewer(exe, standin, sensors=large_sensors(n)).start()
    socks = []
    try:
        port = v.port

        def body():
            with urllib.request.urlopen(f"http://localhost:{port}/devices", timeout=5) as r:
                return r.read()

        if not wait_for(lambda: len(json.loads(body())) == n, 60):
            raise RuntimeError("sensors not attached")
        size = len(body())
        time.sleep(1)
        pid = v.proc.pid
        before = status(pid, "VmRSS")
        t0 = time.monotonic()
        for i in range(clients):
            s = socket.create_connection(("127.0.0.1", port))
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            socks.append(s)
        took = time.monotonic() - t0
        time.sleep(max(0.5, 3.5 - took))
        rss, peak = status(pid, "VmRSS"), status(pid, "VmHWM")
        conns, queued = send_queues(port)
        print(f'{n} sensors ("devices" {size} bytes), {clients} clients that never read (connected in {took:.1f} s): '
              f"viewer RSS {before} MB before, {rss} MB with them, peak {peak} MB; "
              f"{conns} connections, {queued // 1000000} MB unsent in the system's buffers")
    finally:
        for s in socks:
            s.close()
        v.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
