"""Drives the real vornconfigurator_e2e under the hidapi stand-in through the
test-only vorndriver plugin (protocol: README.md in this folder).

    from vorne2e import Configurator, sensor

    with Configurator([sensor(123456)]) as app:
        app.wait_entries(["Tw4 - 123456"])
        app.click("but_read")
        app.wait_status("Reading configuration succeeded")
        app.plug(sensor(42))                  # renames a new sensor list over the old
        app.unplug("sim/hidraw123456")

Paths come from the environment that vorn_add_configurator_e2e() sets
(VORN_E2E_PROGRAM, VORN_E2E_PRELOAD, VORN_E2E_PLUGIN_DIR, VORN_E2E_SERVER,
VORN_E2E_CA_DIR, VORN_E2E_SENSORS_PORT, VORN_E2E_ARTEFACTS). Every wait is
bounded and raises TimeoutError with what was seen; the program is always
stopped (kill as a last resort) when the with-block ends.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

STANDARD_SERIAL = 123456


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set (run through ctest, see vorn_add_configurator_e2e)" % name)
    return value


def sensor(serial, path=None, **profile):
    """One entry of the stand-in's sensor list (tests/sim/README.md)."""
    entry = {"path": path or "sim/hidraw%d" % serial, "serial": serial}
    entry.update(profile)
    return entry


class DriverError(Exception):
    """A command the driver refused (the reply's "error")."""


class Configurator:
    """One running vornconfigurator_e2e with its sensor list, trace and driver."""

    def __init__(self, sensors=(), *, platform="offscreen", env=None, workdir=None,
                 args=(), connect_timeout=20.0):
        self.dir = workdir or tempfile.mkdtemp(prefix="cfg-e2e-")
        self._own_dir = workdir is None
        self.config = os.path.join(self.dir, "sensors.json")
        self.trace_file = os.path.join(self.dir, "trace.jsonl")
        self.stderr_file = os.path.join(self.dir, "stderr.txt")
        self.sensors = list(sensors)
        self.write_sensors(self.sensors)

        self._lock = threading.Condition()
        self._replies = {}
        self._events = []
        self._stdout = []
        self._next_id = 0
        self._closed = False

        sock_path = os.path.join(self.dir, "driver.sock")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(sock_path)
        self._listener.listen(1)
        self._listener.settimeout(connect_timeout)

        run_dir = os.path.join(self.dir, "run")
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        e = dict(os.environ)
        e.update({
            "LD_PRELOAD": env_path("VORN_E2E_PRELOAD"),
            "VORNSIM_CONFIG": self.config,
            "VORNSIM_LOG": self.trace_file,
            "QT_PLUGIN_PATH": env_path("VORN_E2E_PLUGIN_DIR"),
            "QT_QPA_GENERIC_PLUGINS": "vorndriver:" + sock_path,
            "XDG_RUNTIME_DIR": run_dir,
            # English texts, whatever the machine's language.
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "LANGUAGE": "en",
        })
        if platform:
            e["QT_QPA_PLATFORM"] = platform
        e.update(env or {})
        self.started = time.monotonic()
        self._stderr = open(self.stderr_file, "wb")
        self.proc = subprocess.Popen([env_path("VORN_E2E_PROGRAM")] + list(args), env=e,
                                     stdout=subprocess.PIPE,
                                     stderr=self._stderr, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read_stdout, daemon=True).start()
        try:
            self._sock, _ = self._listener.accept()
        except socket.timeout:
            self.stop()
            raise TimeoutError("the driver did not connect; stderr:\n" + self.stderr())
        self._sock.settimeout(None)
        threading.Thread(target=self._read_driver, daemon=True).start()
        self.wait_event(lambda ev: ev.get("event") == "hello")

    # ------------------------------------------------------------ plumbing

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _read_stdout(self):
        for line in self.proc.stdout:
            with self._lock:
                self._stdout.append(line.decode("utf-8", "replace").rstrip("\n"))
                self._lock.notify_all()

    def _read_driver(self):
        buf = b""
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self._lock:
                    self._closed = True
                    self._lock.notify_all()
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                msg = json.loads(line)
                with self._lock:
                    if "event" in msg:
                        msg["t"] = time.monotonic()
                        self._events.append(msg)
                    else:
                        self._replies[msg.get("id")] = msg
                    self._lock.notify_all()

    def send(self, cmd, **args):
        """Sends a command; returns its id (see reply())."""
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        args.update({"id": ident, "cmd": cmd})
        self._sock.sendall(json.dumps(args).encode("utf-8") + b"\n")
        return ident

    def reply(self, ident, timeout=30.0, check=True):
        end = time.monotonic() + timeout
        with self._lock:
            while ident not in self._replies:
                left = end - time.monotonic()
                if left <= 0 or self._closed:
                    raise TimeoutError("no reply to command %d (program %s)" % (
                        ident, "gone" if self._closed else "busy"))
                self._lock.wait(left)
            msg = self._replies.pop(ident)
        if check and not msg.get("ok"):
            raise DriverError(msg.get("error"))
        return msg

    def cmd(self, cmd, timeout=30.0, check=True, **args):
        return self.reply(self.send(cmd, **args), timeout, check)

    # ------------------------------------------------------------ commands

    def get(self, name=None, window=None, **kw):
        if name is not None:
            kw["name"] = name
        if window is not None:
            kw["window"] = window
        return self.cmd("get", **kw)

    def click(self, name, window=None, wait=True, **kw):
        """Clicks a button (or a QDialogButtonBox's `button`, or an action).
        With wait=False it returns the command's id at once: for a click that
        opens a modal dialog, whose reply comes when the dialog has closed."""
        kw["name"] = name
        if window is not None:
            kw["window"] = window
        ident = self.send("click", **kw)
        return self.reply(ident) if wait else ident

    def type(self, name, text, window=None, replace=False, **kw):
        kw.update({"name": name, "text": text, "replace": replace})
        if window is not None:
            kw["window"] = window
        return self.cmd("type", **kw)

    def key(self, keys, window="MainWindow", name=None):
        kw = {"keys": keys, "window": window}
        if name is not None:
            kw["name"] = name
        return self.cmd("key", **kw)

    def select(self, name, entry=None, text=None, window=None, **kw):
        """Makes entry number `entry` (or the one showing `text`) current: a
        combo box's entry, a tab, a row of an item view."""
        kw["name"] = name
        if entry is not None:
            kw["entry"] = entry
        if text is not None:
            kw["text"] = text
        if window is not None:
            kw["window"] = window
        return self.cmd("select", **kw)

    def check(self, name, checked=True, window=None):
        kw = {"name": name, "checked": checked}
        if window is not None:
            kw["window"] = window
        return self.cmd("check", **kw)

    def windows(self):
        return self.cmd("windows")["windows"]

    def window(self, spec):
        """The description of the first top-level window named or of class `spec`."""
        for w in self.windows():
            if w["name"] == spec or w["class"] == spec:
                return w
        return None

    def screenshot(self, path, window="MainWindow"):
        return self.cmd("screenshot", path=path, window=window)

    # --------------------------------------------------------- waiting

    def wait_until(self, probe, timeout=10.0, interval=0.05, what="condition"):
        """Calls probe() until it gives something true; returns that."""
        end = time.monotonic() + timeout
        last = None
        while True:
            last = probe()
            if last:
                return last
            if time.monotonic() > end:
                raise TimeoutError("%s not met within %.1f s (last: %r)" % (what, timeout, last))
            if self.proc.poll() is not None:
                raise TimeoutError("%s: the program ended (%s)" % (what, self.proc.returncode))
            time.sleep(interval)

    def wait_event(self, pred, timeout=10.0, since=0):
        """The first driver event (at index >= since) for which pred holds."""
        end = time.monotonic() + timeout
        with self._lock:
            while True:
                for ev in self._events[since:]:
                    if pred(ev):
                        return ev
                left = end - time.monotonic()
                if left <= 0 or self._closed:
                    raise TimeoutError("no such event; seen: %r" % self._events[-10:])
                self._lock.wait(left)

    def mark(self):
        """An index for wait_event(since=...): only events after now."""
        with self._lock:
            return len(self._events)

    def stdout(self):
        with self._lock:
            return list(self._stdout)

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_file, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # ----------------------------------------------- the main window

    def status(self):
        return self.get("statusbar", window="MainWindow")["text"]

    def entries(self):
        return self.get("cb_adapter", window="MainWindow")["items"]

    def log_lines(self):
        """[(text, colour or None)] of the log pane."""
        return [(l["text"], l["color"]) for l in self.get("pte_log", window="MainWindow")["lines"]]

    def red_lines(self):
        return [t for t, c in self.log_lines() if c == "#ff0000"]

    def enabled(self, *names):
        return [self.get(n, window="MainWindow")["enabled"] for n in names]

    def wait_entries(self, expected, timeout=10.0):
        """Waits until the adapter list holds `expected` (a list of texts, or a count)."""
        def probe():
            items = self.entries()
            ok = items == expected if isinstance(expected, list) else len(items) == expected
            return (items,) if ok else None
        return self.wait_until(probe, timeout, what="adapter list %r" % (expected,))[0]

    def wait_status(self, text, timeout=10.0, since=0, window="MainWindow"):
        """Waits for a status-bar message of `window` (from the events, so short
        ones are not missed). A message shown again while it still stands sends
        no event."""
        return self.wait_event(lambda e: e["event"] == "status" and e["window"] == window
                               and e["text"] == text, timeout, since)

    def wait_shown(self, window, timeout=10.0, since=0):
        return self.wait_event(lambda e: e["event"] == "shown" and (
            e["window"] == window or e["class"] == window), timeout, since)

    def read(self, timeout=30.0):
        """Clicks Read and returns when the Read has returned."""
        return self.click("but_read", window="MainWindow")

    def answer_password(self, password, ok=True):
        """Types into the open password prompt and presses OK (or Cancel)."""
        self.wait_until(lambda: self.get("Password")["visible"], what="password prompt")
        if password is not None:
            self.type("password", password, window="Password", replace=True)
        self.click("buttonBox", window="Password", button="Ok" if ok else "Cancel")

    def prompt_text(self):
        return self.get("label", window="Password")["text"]

    # ------------------------------------------------------- sensors

    def write_sensors(self, sensors):
        """Replaces the sensor list atomically (side file, then rename)."""
        self.sensors = list(sensors)
        tmp = self.config + ".new"
        with open(tmp, "w") as f:
            json.dump({"sensors": self.sensors}, f)
        os.rename(tmp, self.config)

    def plug(self, entry):
        self.write_sensors(self.sensors + [entry])

    def unplug(self, path):
        self.write_sensors([s for s in self.sensors if s["path"] != path])

    def trace(self):
        """The stand-in's trace events (dicts), in order."""
        try:
            with open(self.trace_file) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def writes(self, path=None):
        """The output reports the program wrote (bytes), optionally to one path."""
        return [bytes.fromhex(e["report"]) for e in self.trace()
                if e["event"] == "write" and (path is None or e["path"] == path)]

    def commands(self, path=None):
        """Bus command of each request written (header byte AND 0x1F)."""
        return [w[2] & 0x1F for w in self.writes(path) if len(w) > 2]

    # ------------------------------------------------------- ending

    def close(self, timeout=5.0):
        """Closes the main window like its close button; returns (exit status,
        seconds from the close to the end of the process)."""
        t0 = time.monotonic()
        try:
            self.cmd("close", window="MainWindow", timeout=timeout)
        except (TimeoutError, OSError, DriverError):
            pass
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc = None
        return rc, time.monotonic() - t0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (getattr(self, "_sock", None), self._listener):
            try:
                if s:
                    s.close()
            except OSError:
                pass
        self._stderr.close()
        if self.proc.stdout:
            self.proc.stdout.close()
        if self._own_dir and os.environ.get("VORN_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)


class SensorListServer:
    """The HTTPS server of the sensor list on the test port, with a server
    certificate for 127.0.0.1 issued by the test CA the e2e program trusts.
    Files put under `root` are served at their path; route() changes how a
    path answers (status, stall, redirect)."""

    LIST_PATH = "/transfer/vorn-sensors/vorn-sensors.json"

    def __init__(self, port=None, http_port=0):
        self.dir = tempfile.mkdtemp(prefix="cfg-e2e-server-")
        self.proc = None
        try:
            self.root = os.path.join(self.dir, "root")
            os.makedirs(self.root)
            self.routes = {}
            self._write_routes()
            ca = env_path("VORN_E2E_CA_DIR")
            cert, key = self._issue(ca)
            self.port = int(port or env_path("VORN_E2E_SENSORS_PORT"))
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", env_path("VORN_E2E_SERVER"), cert, key, "--https-port",
                 str(self.port), "--http-port", str(http_port), "--root", self.root],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            ports = json.loads(self.proc.stdout.readline())
            self.http_port = ports["http"]
        except BaseException:
            # A server that did not come up (its port taken, say) leaves nothing.
            self.stop()
            raise

    def _issue(self, ca):
        cnf = os.path.join(self.dir, "ext.cnf")
        with open(cnf, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        key, csr, cert = (os.path.join(self.dir, n) for n in ("srv.key", "srv.csr", "srv.pem"))
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca, "ca.pem"),
                        "-CAkey", os.path.join(ca, "ca.key"), "-CAcreateserial", "-CAserial",
                        os.path.join(self.dir, "ca.srl"), "-out", cert, "-days", "2",
                        "-extfile", cnf], **quiet)
        return cert, key

    def _write_routes(self):
        tmp = os.path.join(self.root, "_routes.json.new")
        with open(tmp, "w") as f:
            json.dump(self.routes, f)
        os.rename(tmp, os.path.join(self.root, "_routes.json"))

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def put(self, path, content):
        """Serves `content` (bytes, text, or a JSON-able value) at `path`."""
        if not isinstance(content, (bytes, str)):
            content = json.dumps(content)
        if isinstance(content, str):
            content = content.encode("utf-8")
        local = os.path.join(self.root, path.lstrip("/"))
        os.makedirs(os.path.dirname(local), exist_ok=True)
        with open(local, "wb") as f:
            f.write(content)

    def put_list(self, models, **top):
        doc = {"models": models, "modified": "2026-12-01T00:00:00.000Z", "version": 1}
        doc.update(top)
        self.put(self.LIST_PATH, doc)

    def route(self, path, status=None, stall=None, location=None, body=None, rate=None):
        """How `path` answers: a status, a stall (seconds before the answer),
        a redirect, a body of its own, or the file (or body) sent at `rate`
        bytes per second (see events())."""
        r = {}
        for k, v in (("status", status), ("stall", stall), ("location", location), ("body", body),
                     ("rate", rate)):
            if v is not None:
                r[k] = v
        self.routes[path] = r
        self._write_routes()

    def events(self, path=None):
        """What the server did with the routes sent at a rate, in order:
        [{"path", "event": "start" | "complete" | "aborted", "sent"}]."""
        out = []
        try:
            with open(os.path.join(self.root, "_events.jsonl"), encoding="utf-8") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        break  # a line still being written
        except FileNotFoundError:
            pass
        return [e for e in out if path is None or e["path"] == path]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()  # the server ends when its input closes
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
