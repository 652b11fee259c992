#!/usr/bin/python3
"""Cold start and idle of the real program, headless: the time from its start to the first
answer on the bridge beside a Python Unix-socket echo server started the same way (medians of
interleaved rounds); then, with a catalogue open and the FTP and port 9001 servers up, its
threads, resident memory and wake-ups per second over a quiet spell, beside vsftpd and nginx
(one worker) idle together.

idle_start.py --exe PATH [--smoke]
"""
import argparse
import glob
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402
from camera_transfers import free_port, vsftpd  # noqa: E402
from remote_routes import nginx  # noqa: E402

ECHO = r"""
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(8)
while True:
    c, _ = s.accept()
    f = c.makefile("rwb")
    for line in f:
        f.write(line); f.flush()
"""


def first_answer(path, t0, timeout=60):
    """Seconds from t0 to the first answer of a line sent on the Unix socket at `path`."""
    deadline = time.perf_counter() + timeout
    while time.perf_counter() < deadline:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            s.close()
            time.sleep(0.001)
            continue
        s.sendall(b'{"id":1,"cmd":"get_ui_settings","args":{}}\n')
        buf = b""
        while b"\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        s.close()
        if b"\n" in buf:
            return time.perf_counter() - t0
    raise SystemExit("no answer on " + path)


def threads(pids):
    return sum(len(os.listdir("/proc/%d/task" % p)) for p in pids)


def rss_mib(pids):
    total = 0
    for p in pids:
        with open("/proc/%d/status" % p) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total / 1024


def switches(pids):
    n = 0
    for p in pids:
        for status in glob.glob("/proc/%d/task/*/status" % p):
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            n += int(line.split()[1])
            except OSError:
                pass
    return n


def wakeups_per_s(pids, seconds):
    a = switches(pids)
    time.sleep(seconds)
    return (switches(pids) - a) / seconds


def children(pid):
    out = [pid]
    for t in glob.glob("/proc/%d/task/*/children" % pid):
        with open(t) as f:
            out += [int(x) for x in f.read().split()]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    rounds = 1 if a.smoke else 7
    quiet = 1.0 if a.smoke else 10.0
    work = tempfile.mkdtemp(prefix="zelvio-bench-idle-")
    try:
        ours, theirs, started = [], [], []
        for r in range(rounds):
            root = os.path.join(work, "r%d" % r)
            t0 = time.perf_counter()
            app = App(root=root, exe=a.exe, wait_ready=False)
            try:
                ours.append(first_answer(app.socket_path, t0))
                started.append((threads([app.proc.pid]), rss_mib([app.proc.pid])))
            finally:
                app.stop()
            path = os.path.join(work, "echo%d.sock" % r)
            t0 = time.perf_counter()
            echo = subprocess.Popen([sys.executable, "-c", ECHO, path])
            try:
                theirs.append(first_answer(path, t0))
            finally:
                echo.kill()
                echo.wait()
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        o, t = statistics.median(ours) * 1000, statistics.median(theirs) * 1000
        print("cold start to the first bridge answer: %.0f ms, %d threads, %.0f MiB (python3 Unix-socket echo "
              "%.0f ms; ratio %.2f; load %s)" % (o, statistics.median(x[0] for x in started),
                                                 statistics.median(x[1] for x in started), t, o / t, load))

        port, mport, vport, nport = free_port(), free_port(), free_port(), free_port()
        # The capture token listens too (on loopback): a busy port 9002 would leave it degraded,
        # without its watch.
        env = {"ZELVIO_FTP_LISTEN": "127.0.0.1:%d" % port, "ZELVIO_FTP_PASSIVE_PORTS": "0-0",
               "ZELVIO_FTP_ROUTE_PROBE": "127.0.0.1:9", "ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % mport,
               "ZELVIO_CAPTURE_TOKEN_BIND": "127.0.0.1", "ZELVIO_CAPTURE_TOKEN_PORT": str(free_port()),
               "ZELVIO_CAPTURE_TOKEN_DESTINATIONS": "127.0.0.1:%d" % free_port()}
        with App(root=os.path.join(work, "idle"), env=env, exe=a.exe) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": os.path.join(work, "cat")}})
            pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "Idle"}})
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "Idle"}})
            b.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
            time.sleep(quiet / 2)  # start-up work settles
            pids = [app.proc.pid]
            ours_idle = (threads(pids), rss_mib(pids), wakeups_per_s(pids, quiet))
        os.makedirs(os.path.join(work, "nginx", "files"))
        os.makedirs(os.path.join(work, "vs"))
        v = vsftpd(os.path.join(work, "vs"), vport)
        n = nginx(os.path.join(work, "nginx"), nport, workers=1)
        try:
            time.sleep(quiet / 2)
            pids = [v.pid] + children(n.pid)
            theirs_idle = (threads(pids), rss_mib(pids), wakeups_per_s(pids, quiet))
        finally:
            v.kill()
            v.wait()
            n.terminate()
            n.wait()
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        print("idle, catalogue open, FTP and port 9001 up: %d threads, %.0f MiB, %.1f wake-ups/s over %.0f s "
              "(vsftpd + nginx idle: %d threads, %.0f MiB, %.1f wake-ups/s; load %s)"
              % (ours_idle + (quiet,) + theirs_idle + (load,)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
