"""The real viewer with sixteen sensors publishing to Debian's mosquitto:
every channel line of the console stands under its own sensor's header (each
publish is waited for between readings), and after a broker restart under the
running viewer a new subscriber learns every sensor again from its device
message.

usage: e2e_mqtt_live.py VORNVIEWER STANDIN
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

from viewerproc import check, free_port, summary, Viewer, wait_for

HEAD = re.compile(r"^.* / (\d+) \(\d+\): $")


class Broker:
    def __init__(self, port):
        self.port = port
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-p", str(port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import socket
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return True
            except OSError:
                return False
        if not wait_for(up, 10):
            raise RuntimeError("mosquitto did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Sub:
    """mosquitto_sub printing "retained qos topic payload" per message."""

    def __init__(self, port):
        self.lines = []
        self.proc = subprocess.Popen(["/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "/kiv/#",
                                      "-F", "%r %q %t %p"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def readings(lines):
    return [l for l in lines if HEAD.match(l)]


def main():
    viewer, standin = sys.argv[1:3]
    if not os.access("/usr/sbin/mosquitto", os.X_OK) or not os.access("/usr/bin/mosquitto_sub", os.X_OK):
        print("mosquitto not installed")
        return 77
    serials = list(range(2001, 2017))
    sensors = [{"path": "sim/hidraw%d" % s, "serial": s,
                "channels": [{"short": "A", "name": "A%d" % s, "unit": "u", "display": 10, "value": 1.0},
                             {"short": "B", "name": "B%d" % s, "unit": "u", "display": 10, "value": 2.0},
                             {"short": "C", "name": "C%d" % s, "unit": "u", "display": 10, "value": 3.0}]}
               for s in serials]
    port = free_port()
    broker = Broker(port)
    sub = Sub(port)
    time.sleep(0.3)
    v = Viewer(viewer, standin, sensors=sensors, args=["--mqtt", "--broker", "tcp://127.0.0.1:%d" % port]).start()
    try:
        def each(n):
            heads = readings(v.output())
            return all(sum(1 for h in heads if HEAD.match(h).group(1) == str(s)) >= n for s in serials)
        check(wait_for(lambda: each(3), 20), "three readings of every sensor")
        # Every channel line directly follows its own sensor's header or
        # another of its lines.
        owner, checked, wrong = None, 0, []
        for l in v.output():
            m = HEAD.match(l)
            if m:
                owner = m.group(1)
            elif l.startswith("- "):
                checked += 1
                if l[3:].split(":", 1)[0] != owner:
                    wrong.append(l)
            else:
                owner = None
        check(checked >= 16 * 3 * 3 and not wrong,
              f"every channel line under its own header ({len(wrong)} of {checked} not: {wrong[:3]})")
        check(wait_for(lambda: all(any(l.startswith("0 0 /kiv/%d/A%d " % (s, s)) for l in sub.lines)
                                   for s in serials), 5), "values published for every sensor")

        # The broker restarts; a subscriber that comes back learns the sensors again.
        sub.stop()
        broker.stop()
        time.sleep(0.5)
        broker = Broker(port)
        sub = Sub(port)
        devices = lambda: {int(l.split()[2].split("/")[2]) for l in sub.lines
                           if re.match(r"^0 0 /kiv/\d+ \{", l)}
        check(wait_for(lambda: devices() >= set(serials), 20),
              f"after the broker's restart every device message again ({sorted(devices())[:4]}...)")
        check(all(l.startswith("0 0 ") for l in sub.lines), "QoS 0 and not retained, as before")
        v.proc.send_signal(signal.SIGINT)
        check(v.proc.wait(10) == 0, "Ctrl+C ends the viewer with status 0")
    finally:
        v.stop()
        sub.stop()
        broker.stop()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
