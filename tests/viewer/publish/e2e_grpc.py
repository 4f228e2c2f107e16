"""The real viewer streaming to a data service built from the same schema
(vorn_dravin_test_server), over TLS with a certificate for "devivozuv" from the
test CA the test build trusts: device event first, channels from 1, time
stamps, readings dropped while the service is down, a new stream with the
device event first after the service restarts.

usage: e2e_grpc.py VORNVIEWER STANDIN SERVER TEST_CA_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from viewerproc import check, dravin_cert, free_port, summary, Viewer, wait_for

class Service:
    def __init__(self, exe, port, d):
        self.lines = []
        self.proc = subprocess.Popen([exe, str(port), os.path.join(d, "s.key"), os.path.join(d, "s.pem")],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_for(lambda: any(l.startswith("listening") for l in self.lines), 10):
            raise RuntimeError("test service did not start")

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode().rstrip("\n"))

    def events(self):
        return [l for l in self.lines if not l.startswith("listening")]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    viewer, standin, server, ca_dir = sys.argv[1:5]
    ca_dir = os.path.abspath(ca_dir) if ca_dir else ca_dir
    if not ca_dir or not os.path.exists(os.path.join(ca_dir, "ca.key")):
        print("the build does not trust a test CA")
        return 77
    d = tempfile.mkdtemp(prefix="vorn-dravin-")
    try:
        return run(viewer, standin, server, ca_dir, d)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run(viewer, standin, server, ca_dir, d):
    dravin_cert(d, ca_dir)
    port = free_port()
    svc = Service(server, port, d)
    v = Viewer(viewer, standin, args=["--dravin", f"127.0.0.1:{port}"], workdir=d).start()
    try:
        check(wait_for(lambda: len([e for e in svc.events() if " values " in e]) >= 2, 40), "readings arrive")
        ev = svc.events()
        first = ev[0].split(" ", 2) if ev else []
        check(len(first) == 3 and first[1] == "device" and first[2].startswith("123456 Tw4 263 [v0.11 (Tw4 sensor)] "),
              f"device event first ({ev[:1]})")
        check(len(first) == 3 and '"hash"' in first[2], "device event carries the capability JSON")
        vals = [e.split() for e in ev if " values " in e]
        check(all(x[0] == first[0] for x in vals), "one stream for the device")
        check(all([c.split("=")[0] for c in x[4:]] == ["1", "2"] for x in vals), "channels numbered from 1")
        now = time.time()
        check(all(abs(int(x[2]) - now) < 60 and 0 <= int(x[3]) < 1000000000 for x in vals), "time stamps are now")
        # The simulated channel reads 21.5 and then 0.25 more at every
        # conversion; readings taken before the connection was ready are
        # dropped, so the first sent may be a later one.
        firsts = [float(x[4].split("=", 1)[1]) for x in vals]
        check(all(v >= 21.5 and ((v - 21.5) / 0.25).is_integer() for v in firsts)
              and all(b > a for a, b in zip(firsts, firsts[1:])),
              f"the readings' values as read, in order ({firsts[:3]})")

        svc.stop()
        time.sleep(2.5)  # readings of this time are dropped
        svc = Service(server, port, d)
        check(wait_for(lambda: len([e for e in svc.events() if " values " in e]) >= 1, 60), "readings after the restart")
        ev2 = svc.events()
        check(ev2 and ev2[0].split()[1] == "device", f"new stream begins with the device event ({ev2[:1]})")
        vals2 = [e.split() for e in ev2 if " values " in e]
        t_down = [int(x[2]) for x in vals2]
        check(all(t >= int(vals[-1][2]) + 2 for t in t_down), "nothing of the outage was kept and sent later")
    finally:
        v.stop()
        svc.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
