#!/usr/bin/python3
"""End-to-end checks of the real vornviewer program under the hidapi stand-in.

Usage: viewer_e2e.py <vornviewer> <libvornsim-hidapi.so> <libvorn_bind_busy.so> [unittest args...]

Each test writes its own sensor list (VORNSIM_CONFIG), starts the program with
--no-browser, reads its standard output line by line and changes the list
while the program runs. Every wait is bounded; the program is always stopped.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

VIEWER = None
STANDIN = None
BIND_BUSY = None

READING_HEAD = re.compile(r"^(?P<name>.*) / (?P<serial>\d+) \((?P<counter>\d+)\): $")
# A log line whose caller is a lambda's "operator()" instead of a function.
OPERATOR_CALLER = re.compile(r'\bfile="?[^"\s]*:\d{3,}: *operator:"?$')


class Viewer:
    """One running vornviewer with its sensor list and captured output."""

    def __init__(self, sensors, args=("--no-browser",), workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="viewer-e2e-")
        self._own_dir = workdir is None
        self.config = os.path.join(self.dir, "sensors.json")
        self.write_sensors(sensors)
        env = dict(os.environ)
        env["VORNSIM_CONFIG"] = self.config
        env["LD_PRELOAD"] = STANDIN
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.lines = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.proc = subprocess.Popen([VIEWER] + list(args), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.stderr = ""

    def write_sensors(self, sensors):
        tmp = self.config + ".new"
        with open(tmp, "w") as f:
            json.dump({"sensors": sensors}, f)
        os.rename(tmp, self.config)  # atomic, as the stand-in asks

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def readings(self, serial=None):
        """[(time, serial, counter, [value lines])] of the console readings."""
        out = []
        lines = self.snapshot()
        for i, (t, text) in enumerate(lines):
            m = READING_HEAD.match(text)
            if not m:
                continue
            if serial is not None and int(m.group("serial")) != serial:
                continue
            values = []
            for _, v in lines[i + 1:]:
                if v.startswith("- "):
                    values.append(v)
                else:
                    break
            out.append((t, int(m.group("serial")), int(m.group("counter")), values))
        return out

    def wait_for(self, cond, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if cond():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return cond()

    def operator_callers(self):
        """Log lines that name "operator" (a lambda) as their caller."""
        return [text for _, text in self.snapshot() if OPERATOR_CALLER.search(text)]

    def count(self, needle):
        return sum(1 for _, text in self.snapshot() if needle in text)

    def interrupt(self, limit=5.0):
        """Ctrl+C; returns (exit status, seconds until it ended)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = None
        took = time.monotonic() - t0
        self.reader.join(timeout=2)
        self.stderr = self.proc.stderr.read()
        return rc, took

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()
        if self._own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def sensor(serial, **profile):
    d = {"path": "sim/hidraw%d" % serial, "serial": serial}
    d.update(profile)
    return d


class ViewerCase(unittest.TestCase):
    def start(self, sensors, args=("--no-browser",)):
        v = Viewer(sensors, args)
        # Cleanups run last first: this one once the program has stopped.
        self.addCleanup(lambda: self.assertEqual(v.operator_callers(), []))
        self.addCleanup(v.stop)
        return v


class OneSensor(ViewerCase):
    def test_identification_log_readings_and_clean_stop(self):
        v = self.start([sensor(123456)], ("--no-browser", "-v"))
        self.assertTrue(v.wait_for(lambda: len(v.readings(123456)) >= 3, 8),
                        "no readings:\n" + "\n".join(t for _, t in v.snapshot()))
        ident = [t for _, t in v.snapshot() if "level=info" in t]
        self.assertEqual(len(ident), 1)
        self.assertIn('msg="{\\n  \\"Serial\\": 123456,\\n  \\"CapClass\\": 2,\\n  \\"Name\\": \\"Tw4\\",', ident[0])
        self.assertRegex(ident[0], r'file="vorndevice\.cpp:\d{3}:CreateVo:"$')
        r = v.readings(123456)
        self.assertEqual(r[0][3], ["- Temperature: 21.50 \u00b0C", "- Humidity: 45.0 %"])
        counters = [c for _, _, c, _ in r]
        self.assertEqual(counters[:3], [counters[0], (counters[0] + 1) % 16, (counters[0] + 2) % 16])
        rc, took = v.interrupt()
        print("stop after Ctrl+C: %.3f s" % took)
        self.assertEqual(rc, 0, v.stderr)
        self.assertLess(took, 3.0)

    def test_period_follows_conversion_and_pause_times(self):
        # 20 + 100 ms: 1 s; 1500 + 1000 ms: 5 s. Three readings of the fast
        # one take about 2 s; the slow one has read once (at start) by then.
        v = self.start([sensor(1), sensor(2, conversion_time_ms=1500, pause_time_ms=1000)])
        self.assertTrue(v.wait_for(lambda: len(v.readings(2)) >= 1, 6))
        self.assertTrue(v.wait_for(lambda: len(v.readings(1)) >= 4, 8))
        self.assertLessEqual(len(v.readings(2)), 1)
        fast = [t for t, _, _, _ in v.readings(1)]
        gaps = [b - a for a, b in zip(fast, fast[1:])]
        print("gaps between readings at a 1 s period:", ["%.2f" % g for g in gaps])
        self.assertGreater(min(gaps), 0.5)

    def test_debug_lines_and_bus_traffic_with_vv(self):
        v = self.start([sensor(7)], ("--no-browser", "-vv"))
        self.assertTrue(v.wait_for(lambda: len(v.readings(7)) >= 1, 8))
        self.assertGreaterEqual(v.count('msg="start listener"'), 1)
        self.assertGreaterEqual(v.count('msg="<<< [7] cmd: 1 (Discover), seq: 1, len: 0, data: [], crc: 0"'), 1)
        self.assertGreaterEqual(v.count('msg=">>> [7] status: 0 (Ok), seq: 1, len: 6'), 1)
        self.assertGreaterEqual(v.count("cmd: 12 (Trigger)"), 1)
        self.assertGreaterEqual(v.count("cmd: 9 (ReadCurrentData), seq:"), 1)
        line = next(t for _, t in v.snapshot() if "level=debug" in t)
        self.assertRegex(line, r'^time="[^"]+" level=debug msg=\S.* file="?[\w.]+:\d{3,}:[ \w]{8}:"?$')


class SeveralSensors(ViewerCase):
    def test_attach_and_remove_while_running(self):
        v = self.start([sensor(11), sensor(12)], ("--no-browser", "-vv"))
        self.assertTrue(v.wait_for(lambda: v.readings(11) and v.readings(12), 8))
        # A third sensor is plugged in, the first unplugged.
        v.write_sensors([sensor(12), sensor(13)])
        self.assertTrue(v.wait_for(lambda: v.readings(13), 8))
        self.assertTrue(v.wait_for(lambda: v.count("[11] disconnected") == 1, 5))
        n11 = len(v.readings(11))
        n12 = len(v.readings(12))
        self.assertTrue(v.wait_for(lambda: len(v.readings(12)) >= n12 + 2, 6))
        self.assertEqual(len(v.readings(11)), n11)
        # Plugged in again: identified and read anew.
        v.write_sensors([sensor(11), sensor(12), sensor(13)])
        self.assertTrue(v.wait_for(lambda: len(v.readings(11)) > n11, 8))
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0, v.stderr)

    def test_second_sensor_with_the_same_serial_takes_the_entry_over(self):
        # Two sensors answer with serial 51. The map shows the one registered
        # first (their handlers race for it); unplugged, it leaves the entry to
        # the other, which is still there (the map would otherwise show no
        # sensor at all while one is read).
        first = dict(sensor(51), path="sim/first")
        second = dict(sensor(51), path="sim/second")
        v = self.start([first, second], ("--no-browser", "-vv"))
        self.assertTrue(v.wait_for(lambda: len(v.readings(51)) >= 4, 8))  # both are read
        port = [m.group(1) for _, t in v.snapshot() for m in [re.search(r'msg="try localhost:(\d+)"', t)] if m][-1]

        def address():
            with urllib.request.urlopen("http://localhost:%s/devices" % port, timeout=5) as r:
                return [d["Address"] for d in json.load(r).values()]

        held = address()
        self.assertIn(held, (["sim/first"], ["sim/second"]))
        other = second if held == ["sim/first"] else first
        v.write_sensors([other])
        self.assertTrue(v.wait_for(lambda: v.count("[51] disconnected") == 1, 5))
        self.assertTrue(v.wait_for(lambda: address() == [other["path"]], 3), address())
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0, v.stderr)

    def test_sixteen_sensors(self):
        serials = list(range(1001, 1017))
        v = self.start([sensor(s) for s in serials])
        self.assertTrue(v.wait_for(lambda: all(len(v.readings(s)) >= 2 for s in serials), 12),
                        "missing: %s" % [s for s in serials if len(v.readings(s)) < 2])
        v.write_sensors([sensor(s) for s in serials[:8]])
        time.sleep(1.0)
        counts = {s: len(v.readings(s)) for s in serials}
        self.assertTrue(v.wait_for(lambda: all(len(v.readings(s)) >= counts[s] + 2 for s in serials[:8]), 8))
        self.assertTrue(all(len(v.readings(s)) <= counts[s] + 1 for s in serials[8:]))
        rc, took = v.interrupt()
        print("stop with 16 sensors attached: %.3f s" % took)
        self.assertEqual(rc, 0, v.stderr)


    def test_the_demo_list_shows_live_sensors(self):
        # scripts/run-main.sh's list: a new user's first run must show values
        # that move, on two sensors, one of them with four channels.
        demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts",
                            "sim-sensors.json")
        with open(demo, encoding="utf-8") as f:
            sensors = json.load(f)["sensors"]
        serials = [s["serial"] for s in sensors]
        self.assertEqual(len(serials), 2)
        v = self.start(sensors)
        self.assertTrue(v.wait_for(lambda: all(len(v.readings(s)) >= 3 for s in serials), 10), v.snapshot()[-10:])
        widths = sorted(len(v.readings(s)[0][3]) for s in serials)
        self.assertEqual(widths[-1], 4, "one sensor with four channels")
        for s in serials:
            first, third = v.readings(s)[0][3], v.readings(s)[2][3]
            self.assertTrue(all(a != b for a, b in zip(first, third)), "%d: %s -> %s" % (s, first, third))
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0, v.stderr)
        self.assertEqual(v.stderr, "")

class Faults(ViewerCase):
    def test_silent_garbage_and_vanishing_sensors_do_not_stop_the_others(self):
        good = sensor(21)
        v = self.start([good, sensor(22), sensor(23), sensor(24)], ("--no-browser", "-vv"))
        self.assertTrue(v.wait_for(lambda: all(v.readings(s) for s in (21, 22, 23, 24)), 8))
        silent = sensor(22, faults={"frame": [{"kind": "NoAnswer"}] * 12})
        garbage = sensor(23, faults={"frame": [{"kind": "Truncated", "keep": 1}] * 6 +
                                     [{"kind": "WrongSeq"}] * 4 + [{"kind": "Empty"}] * 2})
        v.write_sensors([good, silent, garbage, sensor(24)])
        self.assertTrue(v.wait_for(lambda: v.count("[22] rx timeout") >= 2, 8))
        self.assertTrue(v.wait_for(lambda: v.count("rx: could not parse data") >= 2, 8))
        # The fourth vanishes in the middle of its exchanges.
        v.write_sensors([good, silent, garbage])
        before = len(v.readings(21))
        self.assertTrue(v.wait_for(lambda: len(v.readings(21)) >= before + 3, 8))
        self.assertTrue(v.wait_for(lambda: v.count("[24] disconnected") == 1, 5))
        # Once their faults are used up the faulty ones are read again.
        n22, n23 = len(v.readings(22)), len(v.readings(23))
        self.assertTrue(v.wait_for(lambda: len(v.readings(22)) > n22 and len(v.readings(23)) > n23, 12))
        self.assertIsNone(v.proc.poll())
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0, v.stderr)

    def test_bootloader_and_refusing_sensors_are_not_read(self):
        v = self.start([sensor(31), sensor(32, product="Tw4 bootloader"),
                        sensor(33, faults={"commands": [{"kind": "Status", "cmd": 5, "value": 13}]})],
                       ("--no-browser", "-v"))
        self.assertTrue(v.wait_for(lambda: len(v.readings(31)) >= 2, 8))
        self.assertEqual(v.readings(32), [])
        self.assertEqual(v.readings(33), [])
        self.assertGreaterEqual(v.count('msg="CapabilitiesClass: <nil>"'), 1)
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0)


class Console(ViewerCase):
    def test_sensor_texts_reach_the_console_escaped(self):
        # A name that clears the screen and sets the window title, a channel
        # name that forges a reading line, a unit with a C1 control.
        odd = sensor(41, sensor_name="\x1b[2J\x1b]0;title\x07",
                     channels=[{"short": "T", "name": "T\n- A1001: 99.99 degC", "unit": "\u009b31m",
                                "display": 10, "value": 1.0}])
        v = self.start([odd])
        self.assertTrue(v.wait_for(lambda: len(v.readings(41)) >= 1, 8),
                        "\n".join(t for _, t in v.snapshot()))
        lines = [t for _, t in v.snapshot()]
        self.assertFalse([l for l in lines if "\x1b" in l or "\x9b" in l or "\x07" in l])
        self.assertFalse([l for l in lines if l.startswith("- A1001")])
        i = next(i for i, l in enumerate(lines) if " / 41 (" in l)
        self.assertTrue(lines[i].startswith("\\x1b[2J\\x1b]0;title\\x07 / 41 ("), lines[i])
        self.assertEqual(lines[i + 1], "- T\\x0a- A1001: 99.99 degC: 1.00 \\x9b31m")
        rc, _ = v.interrupt()
        self.assertEqual(rc, 0)

    def test_every_channel_line_stands_under_its_own_header(self):
        serials = list(range(1101, 1117))
        sensors = [sensor(s, channels=[{"short": "A", "name": "A%d" % s, "unit": "u", "display": 10, "value": 1.0},
                                       {"short": "B", "name": "B%d" % s, "unit": "u", "display": 10, "value": 2.0}])
                   for s in serials]
        v = self.start(sensors, ("--no-browser", "-vv"))
        self.assertTrue(v.wait_for(lambda: all(len(v.readings(s)) >= 3 for s in serials), 12))
        v.interrupt()
        check_readings_whole(self, [t for _, t in v.snapshot()], 16 * 3)


def check_readings_whole(test, lines, at_least):
    """Every channel line follows the header (or a channel line) of its own sensor."""
    owner = None
    checked = 0
    for l in lines:
        m = READING_HEAD.match(l)
        if m:
            owner = m.group("serial")
        elif l.startswith("- "):
            name = l[2:].split(":", 1)[0]
            test.assertEqual(name[1:], owner, "line %r stands under the header of %s" % (l, owner))
            checked += 1
        else:
            owner = None
    test.assertGreaterEqual(checked, at_least)


class Shell(unittest.TestCase):
    def test_no_free_port_ends_with_status_1(self):
        env = dict(os.environ, LD_PRELOAD=STANDIN + ":" + BIND_BUSY, VORNSIM_CONFIG="/nonexistent")
        t0 = time.monotonic()
        r = subprocess.run([VIEWER, "--no-browser"], capture_output=True, text=True, timeout=120, env=env)
        print("port search over every port: %.2f s" % (time.monotonic() - t0))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, "no free port from 8787 to 55400\n")
        self.assertEqual(r.stdout, "")

    def test_ctrl_c_while_the_first_mqtt_connect_waits(self):
        # A broker that takes the connection and never answers it.
        srv = socket.socket()
        self.addCleanup(srv.close)
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(10)
        port = srv.getsockname()[1]
        v = Viewer([], ("--no-browser", "--mqtt", "--broker", "tcp://127.0.0.1:%d" % port))
        try:
            conn, _ = srv.accept()
            self.addCleanup(conn.close)
            time.sleep(0.3)
            rc, took = v.interrupt()
            print("Ctrl+C while connecting: status %s after %.3f s" % (rc, took))
            self.assertEqual(rc, 0, v.stderr)
            self.assertLess(took, 2.0)
            self.assertEqual(v.stderr, "")
            # The connection went with the process.
            conn.settimeout(5)
            while conn.recv(4096):
                pass
        finally:
            v.stop()


class CommandLine(unittest.TestCase):
    def run_viewer(self, *args):
        return subprocess.run([VIEWER] + list(args), capture_output=True, text=True, timeout=10,
                              env=dict(os.environ, LD_PRELOAD=STANDIN, VORNSIM_CONFIG="/nonexistent"))

    def test_version_help_and_errors(self):
        r = self.run_viewer("--version", "--mqtt", "-vv")
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "vornviewer: v0.5 (WebUi: v2.1)")
        self.assertRegex(lines[2], r"^Built at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        r = self.run_viewer("--help")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "help requested\n")
        self.assertTrue(r.stderr.startswith("Usage of vornviewer:\n"))
        self.assertNotIn("--dev", r.stderr)
        r = self.run_viewer("--bogus")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "unknown flag: --bogus\n")
        self.assertTrue(r.stderr.startswith("unknown flag: --bogus\nUsage of vornviewer:"))
        r = self.run_viewer("--broker")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "flag needs an argument: --broker\n")

    def test_dev_is_accepted(self):
        v = Viewer([], ("--no-browser", "--dev", "-vv"))
        try:
            self.assertTrue(v.wait_for(lambda: v.count('msg="start listener"') >= 1, 5))
            rc, _ = v.interrupt()
            self.assertEqual(rc, 0)
            self.assertEqual(v.operator_callers(), [])
        finally:
            v.stop()


class TempFolder(unittest.TestCase):
    # What this harness and the one of the publishing tests make in the
    # temporary folder goes when a test ends, passed or failed.
    CHILD = """
import sys, unittest
sys.path[:0] = [%(here)r, %(publish)r]
import viewer_e2e, viewerproc
viewer_e2e.VIEWER, viewer_e2e.STANDIN = %(viewer)r, %(standin)r

class Failing(unittest.TestCase):
    def test_fails_with_viewers_running(self):
        v = viewer_e2e.Viewer([viewer_e2e.sensor(7)])
        self.addCleanup(v.stop)
        w = viewerproc.Viewer(%(viewer)r, %(standin)r).start()
        self.addCleanup(w.stop)
        self.assertTrue(v.wait_for(lambda: v.readings(), 10))
        self.fail("on purpose")

unittest.main(argv=["child"])
"""

    def test_nothing_is_left_after_a_failed_test(self):
        here = os.path.dirname(os.path.abspath(__file__))
        child = self.CHILD % {"here": here, "publish": os.path.join(os.path.dirname(here), "publish"),
                              "viewer": VIEWER, "standin": STANDIN}
        with tempfile.TemporaryDirectory(prefix="viewer-e2e-tmp-") as tmp:
            r = subprocess.run([sys.executable, "-c", child], env=dict(os.environ, TMPDIR=tmp),
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(r.returncode, 0, r.stderr)
            self.assertIn("on purpose", r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), [])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    VIEWER, STANDIN, BIND_BUSY = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
