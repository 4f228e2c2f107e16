#!/usr/bin/env bash
# Speed and memory of the whole viewer: simulated sensors (16 by default) read
# at a 1 s period under the hidapi stand-in, for 60 s by default, at the
# program's default log level. Not run by the test command.
#
#   benchmarks/viewer/viewer_load.sh [options] [build-dir] [seconds] [sensors]
#
# Options:
#   --dravin        stream to the project's test data service
#                   (vorn_dravin_test_server, with a certificate from the
#                   build's test CA)
#   --dravin-stall  the same service in its stalled form: it accepts every
#                   stream and never reads it
#   --compare DIR   run a second build (DIR) at the same time, under the same
#                   load, with the same stand-in and peers (the first build's),
#                   and print both with the ratio DIR / first
#
# Prints per build: readings (all; per second over the slowest and fastest
# 10 s window after the first, within a cycle; the longest gap between two),
# CPU time as a share of one core (all of it, and after the first 10 s, which
# hold the start-up), context switches per second (voluntary and
# involuntary, summed over the process's threads, ended threads included),
# resident memory (peak; after the first minute and at the end, sampled every
# 0.2 s) and, with a data service, what the service received.
set -euo pipefail
usage() { awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0" >&2; exit 2; }
DRAVIN=
COMPARE=
pos=()
while (($#)); do
  case $1 in
    --dravin) DRAVIN=read ;;
    --dravin-stall) DRAVIN=stall ;;
    --compare) [[ $# -ge 2 ]] || usage; COMPARE=$2; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) pos+=("$1") ;;
  esac
  shift
done
BUILD=${pos[0]:-build}
SECONDS_TO_RUN=${pos[1]:-60}
SENSORS=${pos[2]:-16}
builds=("$BUILD")
[[ -n $COMPARE ]] && builds+=("$COMPARE")
# Every run uses the first build's stand-in (and test service, when it has one).
for f in "${builds[@]/%//viewer/vornviewer}" "$BUILD/tests/sim/standin/libvornsim-hidapi.so"; do
  [[ -e $f ]] || { echo "missing $f (build first)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PYTHONPATH="$(cd "$(dirname "$0")/../.." && pwd)/tests/viewer/publish" \
/usr/bin/python3 - "$work" "$SECONDS_TO_RUN" "$SENSORS" "$DRAVIN" "${builds[@]}" <<'PY'
import json, os, re, signal, subprocess, sys, threading, time

from viewerproc import dravin_cert, free_port  # the publishing tests' helpers

work, secs, sensors, dravin = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
builds = [os.path.abspath(b) for b in sys.argv[5:]]
SAMPLE = 0.2     # s between samples of the threads and the memory
WINDOW = 10      # s per readings window
STEADY = 10      # s of start-up left out of the steady CPU share
TICK = os.sysconf("SC_CLK_TCK")
READING = re.compile(rb" / [0-9]+ \([0-9]+\): $", re.M)


def test_ca(build):
    """The directory of the test CA the build's viewer trusts, or None."""
    try:
        for line in open(os.path.join(build, "CMakeCache.txt")):
            if line.startswith("VORN_DRAVIN_TEST_CA_DIR:"):
                d = line.split("=", 1)[1].strip()
                if d and os.path.exists(os.path.join(d, "ca.key")):
                    return d
    except OSError:
        pass
    return None


def serves(path):
    """Whether the test service at `path` exists and has the form asked for."""
    if not os.path.exists(path):
        return False
    if dravin != "stall":
        return True
    usage = subprocess.run([path], capture_output=True).stderr
    return b"--stall" in usage


# One test service binary for every run, so the peer is the same.
servers = [os.path.join(b, "tests/viewer/publish/vorn_dravin_test_server") for b in builds]
server = next((s for s in servers if dravin and serves(s)), None)
if dravin and not server:
    sys.exit("no vorn_dravin_test_server%s in %s (build it first)" %
             (" with --stall" if dravin == "stall" else "", " or ".join(builds)))


# One hidapi stand-in for every run too: the simulated sensors live in the
# viewer's process, so their memory and threads count with it.
standin = os.path.join(builds[0], "tests/sim/standin/libvornsim-hidapi.so")


def read_status(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


class Run:
    def __init__(self, i, build):
        self.build = build
        self.dir = os.path.join(work, "run%d" % i)
        os.makedirs(self.dir)
        self.viewer = os.path.join(build, "viewer/vornviewer")
        self.standin = standin
        self.rss = []            # (t, kB)
        self.tasks = {}          # tid -> last voluntary + involuntary switches
        self.max_threads = 0
        self.cpu = []            # (t, user + system seconds of the whole process)
        self.windows = []        # (t, readings so far) every WINDOW s
        self.gap = (0.0, 0.0)    # longest time without a reading, and when it began
        self.service = None
        self.error = None

    def start_service(self):
        ca = test_ca(self.build)
        if not ca:
            raise RuntimeError("%s does not trust a test CA (VORN_DRAVIN_CA_PEM set)" % self.build)
        dravin_cert(self.dir, ca)
        port = free_port()
        args = [server, str(port), os.path.join(self.dir, "s.key"), os.path.join(self.dir, "s.pem")]
        if dravin == "stall":
            args.append("--stall")
        self.service_out = os.path.join(self.dir, "service.txt")
        self.service = subprocess.Popen(args, stdout=open(self.service_out, "wb"),
                                        stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if open(self.service_out, "rb").read().startswith(b"listening"):
                return port
            time.sleep(0.05)
        raise RuntimeError("the test service did not start")

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported with the figures
            self.error = str(e)
        finally:
            if self.service:
                self.service.kill()
                self.service.wait()

    def _run(self):
        cfg = os.path.join(self.dir, "sensors.json")
        # 20 ms conversion + 100 ms pause: a period of 1 s.
        json.dump({"sensors": [{"path": "sim/hidraw%d" % i, "serial": 5000 + i,
                                "conversion_time_ms": 20, "pause_time_ms": 100}
                               for i in range(sensors)]}, open(cfg, "w"))
        args = [self.viewer, "--no-browser"]
        if dravin:
            args += ["--dravin", "127.0.0.1:%d" % self.start_service()]
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(VORNSIM_CONFIG=cfg, LD_PRELOAD=self.standin)
        out_path = os.path.join(self.dir, "out.txt")
        proc = subprocess.Popen(args, env=env, stdout=open(out_path, "wb"),
                                stderr=open(os.path.join(self.dir, "err.txt"), "wb"),
                                stdin=subprocess.DEVNULL)
        out = open(out_path, "rb")
        rest, count, window_end, last_reading = b"", 0, WINDOW, 0.0
        t0 = time.monotonic()
        task_dir = "/proc/%d/task" % proc.pid
        while True:
            t = time.monotonic() - t0
            if t >= secs or proc.poll() is not None:
                break
            try:
                tids = os.listdir(task_dir)
            except OSError:
                tids = []
            self.max_threads = max(self.max_threads, len(tids))
            for tid in tids:
                st = read_status("%s/%s/status" % (task_dir, tid))
                if "voluntary_ctxt_switches" in st:
                    self.tasks[tid] = (int(st["voluntary_ctxt_switches"]) +
                                       int(st["nonvoluntary_ctxt_switches"]))
            try:
                # utime and stime, in clock ticks: the fields after the
                # command's closing parenthesis, from the twelfth on.
                stat = open("/proc/%d/stat" % proc.pid).read().rsplit(")", 1)[1].split()
                self.cpu.append((t, (int(stat[11]) + int(stat[12])) / TICK))
            except (OSError, IndexError, ValueError):
                pass
            rss = read_status("/proc/%d/status" % proc.pid).get("VmRSS")
            if rss:
                self.rss.append((t, int(rss.split()[0])))
            chunk = rest + out.read()
            cut = chunk.rfind(b"\n") + 1
            new = len(READING.findall(chunk[:cut]))
            rest = chunk[cut:]
            if new:
                count += new
                last_reading = t
            if count and t - last_reading > self.gap[0]:
                self.gap = (t - last_reading, last_reading)
            if t >= window_end:
                self.windows.append((t, count))
                window_end += WINDOW
            time.sleep(SAMPLE)
        self.wall = time.monotonic() - t0
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # Ctrl+C: the viewer's own shutdown
        try:
            _, status, ru = os.wait4(proc.pid, 0)
        except ChildProcessError:
            raise RuntimeError("the viewer ended early")
        proc.returncode = status
        self.ru = ru
        self.readings = len(READING.findall(open(out_path, "rb").read()))
        if dravin:
            lines = open(self.service_out, "rb").read().splitlines()
            self.received = sum(1 for l in lines if b" values " in l)
            self.streams = sum(1 for l in lines if b" device " in l or l.endswith(b" stalled"))

    def figures(self):
        f = {}
        if self.error:
            return f
        f["readings"] = self.readings
        f["readings/s"] = self.readings / self.wall
        # The first window holds the start-up; the sensors are read in step,
        # so a window holds one cycle more or less than its length.
        per_window = [(c2 - c1) / (t2 - t1) for (t1, c1), (t2, c2) in zip(self.windows, self.windows[1:])]
        if per_window:
            f["slowest 10 s, readings/s"] = min(per_window)
            f["fastest 10 s, readings/s"] = max(per_window)
        f["longest gap between readings, s"] = self.gap[0]
        f["  (which began at), s"] = self.gap[1]
        cpu = self.ru.ru_utime + self.ru.ru_stime
        f["cpu, % of one core"] = 100 * cpu / self.wall
        steady = [(t, c) for t, c in self.cpu if t >= STEADY]
        if len(steady) > 1 and steady[-1][0] - steady[0][0] >= 10:
            f["  (after the first %d s)" % STEADY] = (
                100 * (steady[-1][1] - steady[0][1]) / (steady[-1][0] - steady[0][0]))
        f["context switches/s"] = sum(self.tasks.values()) / self.wall
        f["  (whole process, at exit)/s"] = (self.ru.ru_nvcsw + self.ru.ru_nivcsw) / self.wall
        f["threads (most at once)"] = self.max_threads
        f["peak rss, MB"] = self.ru.ru_maxrss / 1024
        if self.rss:
            after = [kb for t, kb in self.rss if t >= 60]
            if after and self.rss[-1][0] > 60:
                f["rss after 1 min, MB"] = after[0] / 1024
                f["rss at the end, MB"] = self.rss[-1][1] / 1024
                f["rss growth after 1 min, MB"] = (self.rss[-1][1] - after[0]) / 1024
            else:
                f["rss at the end, MB"] = self.rss[-1][1] / 1024
        if dravin:
            f["service: events received"] = self.received
            f["service: streams"] = self.streams
        return f


runs = [Run(i, b) for i, b in enumerate(builds)]
threads = [threading.Thread(target=r.run) for r in runs]
for t in threads:
    t.start()
for t in threads:
    t.join()

print("sensors:        %d, %d s%s" % (sensors, secs,
      {"": "", "read": ", data service", "stall": ", stalled data service"}[dravin]))
print("expected:       about %d readings (%d a second)" % (sensors * secs, sensors))
print("stand-in:       %s" % standin)
if dravin:
    print("test service:   %s" % server)
figs = [r.figures() for r in runs]
for r in runs:
    if r.error:
        print("%s: FAILED: %s" % (r.build, r.error))
keys = []
for f in figs:
    keys += [k for k in f if k not in keys]


def fmt(v):
    return ("%d" % v) if isinstance(v, int) else ("%.3f" % v)


if len(runs) == 1:
    print("build:          %s" % runs[0].build)
    for k in keys:
        print("%-36s %s" % (k + ":", fmt(figs[0][k])))
else:
    print("A: %s\nB: %s (run at the same time)" % (runs[0].build, runs[1].build))
    print("%-36s %12s %12s %8s" % ("", "A", "B", "B/A"))
    for k in keys:
        a, b = figs[0].get(k), figs[1].get(k)
        ratio = ("%.3f" % (b / a)) if a and b is not None else "-"
        print("%-36s %12s %12s %8s" % (k + ":", "-" if a is None else fmt(a),
                                       "-" if b is None else fmt(b), ratio))
sys.exit(1 if any(r.error for r in runs) else 0)
PY
