"""The real viewer under a descriptor limit of 160 (a connection cap of 32)
against 40 clients that pipeline requests and never read an answer: a fresh
"/devices" request is answered 200 again once the stalled answers have made
no progress for 5 s, and the sensor is read all along.

usage: e2e_stalled_http.py VORNVIEWER STANDIN
"""
import socket
import sys
import time
import urllib.error
import urllib.request

from viewerproc import check, summary, Viewer, wait_for


def stalled_client(port, requests):
    """Connects, sends every request at once and never reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    try:
        s.sendall(requests)
    except OSError:
        pass  # refused with 503 and closed: it stays as it is
    return s


def devices_status(port):
    try:
        with urllib.request.urlopen(f"http://localhost:{port}/devices", timeout=3) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None  # closed without an answer (too many refusals at once)


def main():
    viewer, standin = sys.argv[1:3]
    with Viewer(viewer, standin, prefix=["prlimit", "--nofile=160"]) as v:
        port = v.port
        check(wait_for(lambda: devices_status(port) == 200, 15), "serving under the limit")
        # Answers of about 7.5 MB per client, more than the socket buffers hold.
        requests = (f"GET /logo512.png HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n" * 1000).encode()
        clients = [stalled_client(port, requests) for _ in range(40)]
        t0 = time.monotonic()
        statuses = []
        while time.monotonic() - t0 < 60:
            statuses.append(devices_status(port))
            if statuses[-1] == 200:
                break
            time.sleep(0.5)
        took = time.monotonic() - t0
        print(f"fresh requests after the 40 clients: {statuses[:3]} ... {statuses[-1]} after {took:.1f} s")
        check(503 in statuses, "the stalled clients fill the connection cap at first")
        check(statuses[-1] == 200 and took < 60, f"a fresh /devices request gets 200 within 60 s ({took:.1f} s)")
        readings = lambda: sum(1 for l in v.output() if l.startswith("Tw4 / 123456 ("))
        n = readings()
        check(wait_for(lambda: readings() >= n + 2, 5), "the sensor is read on")
        for s in clients:
            s.close()
        check(v.proc.poll() is None, "the viewer still runs")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
