"""Runs the real vornviewer under the hidapi stand-in for the end-to-end tests.

Used by the test scripts beside it; run with Debian's /usr/bin/python3.
"""
import atexit
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

DEFAULT_SENSOR = {
    "path": "sim/hidraw0",
    "serial": 123456,
    "conversion_time_ms": 20,
    "pause_time_ms": 100,
    "channels": [
        {"short": "T", "name": "Temperature", "unit": "\u00b0C", "display": 10, "value": 21.5, "step": 0.25},
        {"short": "RH", "name": "Humidity", "unit": "%", "display": 9, "value": 45.0, "step": 0.5},
    ],
}


# A log line whose caller is a lambda's "operator()" instead of a function.
OPERATOR_CALLER = re.compile(r'\bfile="?[^"\s]*:\d{3,}: *operator:"?$')


PASSED = []
FAILED = []


def check(cond, what):
    """One check of a test script: printed, and counted for summary()."""
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    (PASSED if cond else FAILED).append(what)


def summary():
    """Prints the counts of the checks; the script's exit status."""
    print(f"{len(PASSED)} passed, {len(FAILED)} failed")
    return 1 if FAILED else 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def dravin_cert(d, ca_dir):
    """A key (s.key) and certificate (s.pem) in `d` for the data service's
    name "devivozuv", issued by the test CA in `ca_dir`."""
    def run(*a):
        subprocess.run(a, cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "s.key")
    run("openssl", "req", "-new", "-key", "s.key", "-subj", "/CN=devivozuv", "-out", "s.csr")
    with open(os.path.join(d, "s.ext"), "w") as f:
        f.write("subjectAltName=DNS:devivozuv\n")
    run("openssl", "x509", "-req", "-in", "s.csr", "-CA", os.path.join(ca_dir, "ca.pem"), "-CAkey",
        os.path.join(ca_dir, "ca.key"), "-CAserial", os.path.join(d, "serial"), "-CAcreateserial", "-sha256",
        "-days", "2", "-extfile", "s.ext", "-out", "s.pem")


def wait_for(pred, limit=15.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Viewer:
    """vornviewer --no-browser -vv with simulated sensors; .port once serving."""

    def __init__(self, binary, standin, sensors=None, args=(), workdir=None, prefix=()):
        """prefix: words before the program (for example prlimit and its options)."""
        self.binary = binary
        self.prefix = list(prefix)
        self.standin = standin
        self.dir = workdir or tempfile.mkdtemp(prefix="vorn-e2e-")
        if workdir is None:
            # A stopped viewer may be started again on the same list, so its
            # folder goes when the test script ends, passed or failed.
            atexit.register(shutil.rmtree, self.dir, True)
        self.config = os.path.join(self.dir, "sensors.json")
        self.set_sensors([DEFAULT_SENSOR] if sensors is None else sensors)
        self.args = list(args)
        self.proc = None
        self.port = None
        self.lines = []
        self._lock = threading.Lock()
        self._reader = None
        self._callers_checked = False

    def set_sensors(self, sensors):
        tmp = self.config + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"sensors": sensors}, f)
        os.replace(tmp, self.config)

    def start(self, wait_serving=True):
        env = dict(os.environ)
        env["VORNSIM_CONFIG"] = self.config
        env["LD_PRELOAD"] = self.standin
        self.lines = []
        self._callers_checked = False
        self.proc = subprocess.Popen(self.prefix + [self.binary, "--no-browser", "-vv"] + self.args, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if wait_serving:
            if not wait_for(lambda: self.port is not None or self.proc.poll() is not None, 20):
                raise RuntimeError("vornviewer did not start serving")
            if self.port is None:
                raise RuntimeError("vornviewer ended: " + "\n".join(self.lines[-20:]))
        return self

    def _read(self):
        tried = None
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            m = re.search(r'msg="try localhost:(\d+)"', line)
            if m:
                tried = int(m.group(1))
            elif tried and self.port is None and "msg=" in line and "try localhost" not in line:
                # the first line after the port search: the last port tried is served
                self.port = tried

    def output(self):
        with self._lock:
            return list(self.lines)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)  # Ctrl+C: the viewer's own shutdown
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.port = None
        if self._reader:
            self._reader.join(5)
        self.check_callers()
        return self.proc.returncode if self.proc else None

    def check_callers(self):
        """Every log line names the function that wrote it: none names "operator"
        (a lambda). Raises AssertionError, once per run, naming the lines."""
        if self._callers_checked:
            return
        self._callers_checked = True
        bad = [l for l in self.output() if OPERATOR_CALLER.search(l)]
        if bad:
            raise AssertionError('log lines name "operator" as their caller:\n' + "\n".join(bad[:5]))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
