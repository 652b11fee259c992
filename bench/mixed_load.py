#!/usr/bin/python3
"""A busy practice's mixed load on the real program for a set time: a camera sending a photo by
FTP every 2 s, a hot-folder file every 5 s, two tablets reading thumbnails and photo renders on
the port 9001 server, an export of 20 photos every 30 s, four bridge clients sending read
commands back to back and one edit client. Gives p50/p99/max per command (each bridge client
times its own calls, send to answer) and the program's resident memory over time: before the
load, each minute, at the end and after an idle time; with the machine's load.

mixed_load.py --exe PATH [--smoke] [--minutes M] [--idle SECONDS]
(full: 5 minutes then 60 s idle; --smoke: 20 s then 5 s, small photos)
"""
import argparse
import ftplib
import http.client
import io
import json
import multiprocessing
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from zelvio_client import App, Bridge  # noqa: E402
import mobile_fixtures as mf  # noqa: E402
from ports import free_port  # noqa: E402
from remote_tablets import TOKEN, paired_tablet  # noqa: E402
from import_memory import proc_value, rss_mb  # noqa: E402
import ingest_proxy  # noqa: E402

READS = ["photo_list_by_session", "gallery_search", "patient_list", "home_search",
         "catalog_get_stats", "session_list_by_patient", "photo_get_metadata",
         "gallery_get_filter_stats", "export_queue_list"]
LEAD = 4.0  # seconds from the first memory sample to the load

EDITS = ["photo_set_rating", "photo_set_color_label", "photo_set_pick_status", "photo_set_notes",
         "photo_add_edit"]


class Line:
    """A bridge client of its own that keeps no events: one call at a time, timed from its
    send to its answer."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.lines = self.sock.makefile("rb")
        self.next = 0
        self.event_bytes = 0  # of the events read during the last call

    def call(self, cmd, args):
        self.next += 1
        self.event_bytes = 0
        self.last_event = 0.0  # seconds from the send to the last event read before the answer
        start = time.perf_counter()
        self.sock.sendall(json.dumps({"id": self.next, "cmd": cmd, "args": args}).encode() + b"\n")
        while True:
            line = self.lines.readline()
            if not line:
                raise ConnectionError("bridge closed")
            # Events come between answers; only an answer starts with its id.
            if not line.startswith(b'{"id":'):
                self.event_bytes += len(line)
                self.last_event = time.perf_counter() - start
            else:
                msg = json.loads(line)
                if msg["id"] == self.next:
                    return time.perf_counter() - start, "err" not in msg, msg


def read_args(cmd, ctx, rng):
    photo = rng.choice(ctx["photos"])
    return {"photo_list_by_session": {"sessionId": ctx["session"]},
            "gallery_search": {"params": {"limit": 50, "offset": rng.randrange(0, 40)}},
            "patient_list": {},
            "home_search": {"query": rng.choice(["mar", "dup", "ber", "lé"])},
            "catalog_get_stats": {},
            "session_list_by_patient": {"patientId": ctx["patient"]},
            "photo_get_metadata": {"photoId": photo},
            "gallery_get_filter_stats": {},
            "export_queue_list": {}}[cmd]


def edit_args(cmd, ctx, rng):
    photo = rng.choice(ctx["photos"])
    return {"photo_set_rating": {"photoId": photo, "rating": rng.randrange(0, 6)},
            "photo_set_color_label": {"photoId": photo,
                                      "colorLabel": rng.choice(["none", "red", "green", "blue"])},
            "photo_set_pick_status": {"photoId": photo,
                                      "status": rng.choice(["pending", "pick", "reject"])},
            "photo_set_notes": {"photoId": photo, "notes": "Note %d" % rng.randrange(1000)},
            "photo_add_edit": {"photoId": photo, "editType": "adjustment",
                               "parameterPath": "exposure",
                               "parameterValue": "%.2f" % rng.uniform(-1, 1)}}[cmd]


def bridge_client(kind, n, socket_path, ctx, until, pause, out):
    """One bridge client in a process of its own (no interpreter lock shared with the others):
    its commands in turn until `until`; puts {command: [seconds...]} and its failures."""
    rng = random.Random(n)
    line = Line(socket_path)
    cmds, make = (READS, read_args) if kind == "read" else (EDITS, edit_args)
    times, failures = {}, {}
    i = n
    while time.time() < until:
        cmd = cmds[i % len(cmds)]
        i += 1
        secs, ok, msg = line.call(cmd, make(cmd, ctx, rng))
        times.setdefault(cmd, []).append(secs)
        if not ok:
            failures.setdefault(cmd, msg.get("err"))
        if pause:
            time.sleep(pause)
    out.put((times, failures))


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


class Load:
    def __init__(self, app, work, ctx, base_jpeg, ftp_login, ftp_port, web_port, until, smoke):
        self.app, self.work, self.ctx, self.base = app, work, ctx, base_jpeg
        self.ftp_login, self.ftp_port, self.web_port = ftp_login, ftp_port, web_port
        self.until, self.smoke = until, smoke
        self.times, self.failures, self.lock = {}, {}, threading.Lock()
        self.serial = 0
        self.export_events = []  # bytes of events read before each export_start's answer

    def note(self, what, secs, error=None):
        with self.lock:
            self.times.setdefault(what, []).append(secs)
            if error is not None:
                self.failures.setdefault(what, error)

    def unique_photo(self):
        # A comment segment of its own makes each file new to the duplicate test and leaves it
        # whole to the cameras' completeness check.
        with self.lock:
            self.serial += 1
            text = b"zelvio bench %08d" % self.serial
            return self.serial, (self.base[:2] + b"\xff\xfe" + struct.pack(">H", len(text) + 2) + text
                                 + self.base[2:])

    def every(self, period, first):
        """Sleeps to each tick of `period` from `first` until the end; yields the tick's index."""
        k = 0
        while True:
            at = first + k * period
            if at >= self.until:
                return
            time.sleep(max(0.0, at - time.time()))
            yield k
            k += 1

    def camera(self):
        ftp = None
        for _ in self.every(2.0, time.time() + 0.5):
            n, data = self.unique_photo()
            start = time.perf_counter()
            try:
                if ftp is None:
                    ftp = ftplib.FTP()
                    ftp.connect("127.0.0.1", self.ftp_port, timeout=60)
                    ftp.login(*self.ftp_login)
                ftp.storbinary("STOR DSC_%05d.JPG" % n, io.BytesIO(data))
                self.note("ftp STOR", time.perf_counter() - start)
            except (OSError, ftplib.Error) as e:
                self.note("ftp STOR", time.perf_counter() - start, str(e))
                ftp = None
        if ftp:
            ftp.quit()

    def hot_folder(self):
        for _ in self.every(5.0, time.time() + 1.5):
            n, data = self.unique_photo()
            start = time.perf_counter()
            with open(os.path.join(self.ctx["watch"], "HOT_%05d.JPG" % n), "wb") as f:
                f.write(data)
            self.note("hot-folder write", time.perf_counter() - start)

    def tablet(self, n):
        rng = random.Random(100 + n)
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=120)
        headers = {"x-zelvio-token": TOKEN}
        k = 0
        while time.time() < self.until:
            photo = rng.choice(self.ctx["photos"])
            # Photos in turn with thumbnails; a few sequence numbers, so that renders miss the
            # program's small cache now and then, as new views do.
            if k % 4 == 3:
                what, path = "tablet photo", "/remote/photo/%s?seq=%d" % (photo, rng.randrange(6))
            else:
                what, path = "tablet thumbnail", "/remote/thumb/" + photo
            k += 1
            start = time.perf_counter()
            try:
                conn.request("GET", path, headers=headers)
                r = conn.getresponse()
                r.read()
                self.note(what, time.perf_counter() - start,
                          None if r.status == 200 else "HTTP %d" % r.status)
            except (OSError, http.client.HTTPException) as e:
                self.note(what, time.perf_counter() - start, str(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=120)
            time.sleep(0.05)
        conn.close()

    def exports(self):
        line = Line(self.app.socket_path)
        count = min(20, len(self.ctx["photos"]))
        for k in self.every(30.0 if not self.smoke else 6.0, time.time() + 3.0):
            ids = self.ctx["photos"][k % len(self.ctx["photos"]):] + self.ctx["photos"]
            secs, ok, msg = line.call("export_start", {"input": {
                "photoIds": ids[:count], "recipeIds": ["recipe_jpeg_web"],
                "outputFolder": os.path.join(self.work, "exports", "e%03d" % k)}})
            self.note("export_start", secs, None if ok else msg.get("err"))
            with self.lock:
                self.export_events.append((line.event_bytes, line.last_event, secs))


def memory(pid, samples, stop, t0):
    """Every second: (seconds, resident MiB, of which anonymous MiB). The rest is files mapped,
    the GPU driver's libraries among them once the first render has loaded them."""
    while not stop.is_set():
        try:
            samples.append((time.time() - t0, rss_mb(pid), proc_value(pid, "status", "RssAnon") / 1024.0))
        except OSError:
            return
        stop.wait(1.0)


def rss_at(samples, t, part=1):
    """The sample nearest to `t` seconds (part 2: its anonymous memory)."""
    return min(samples, key=lambda s: abs(s[0] - t))[part]


def setup(app, work, smoke):
    b = app.bridge
    catalog = os.path.join(work, "cat")
    b.call("catalog_create", {"params": {"path": catalog}})
    first = None
    names = ["Martin", "Dupont", "Bernard", "Marchand", "Lemaire", "Dubois", "Morel", "Berger"]
    for i in range(8 if smoke else 40):
        p = b.call("patient_create", {"params": {"nom": names[i % len(names)],
                                                 "prenom": "Léa %d" % i}})
        first = first or p
    sid = b.call("session_create", {"params": {"patientId": first, "title": "Bilan"}})
    arrivals = b.call("session_create", {"params": {"patientId": first, "title": "Arrivées"}})
    w, h = (1200, 800) if smoke else (6000, 4000)
    base = os.path.join(work, "base.jpg")
    # In a child, so that this process stays small while the others run.
    subprocess.run([sys.executable, ingest_proxy.__file__, "--write-jpeg", base, str(w), str(h)],
                   check=True)
    with open(base, "rb") as f:
        data = f.read()
    inbox = os.path.join(work, "inbox")
    os.makedirs(inbox)
    for i in range(6 if smoke else 40):
        with open(os.path.join(inbox, "IMG_%04d.JPG" % i), "wb") as f:
            f.write(data + b"base%04d" % i)
    photos = b.call("ingest_import_files", {"paths": [inbox], "patientId": first, "sessionId": sid},
                    timeout=900)
    ids = [p["id"] for p in photos]
    b.call("remote_publish", {"message": {"type": "gallery", "payload": {"photos": [
        {"id": p["id"], "thumb": os.path.join(catalog, p["thumbPath"])} for p in photos]}}})
    login = b.call("ftp_start_server", {"sessionId": arrivals, "patientId": first})
    watch = os.path.join(work, "hot")
    os.makedirs(watch)
    b.call("hotfolder_start", {"watchPath": watch, "sessionId": arrivals, "patientId": first})
    ctx = {"session": sid, "arrivals": arrivals, "patient": first, "photos": ids, "watch": watch}
    return ctx, data, (login["username"], login["password"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--minutes", type=float)
    ap.add_argument("--idle", type=float)
    a = ap.parse_args()
    seconds = 60 * a.minutes if a.minutes else (20 if a.smoke else 300)
    idle = a.idle if a.idle is not None else (5 if a.smoke else 60)
    work = tempfile.mkdtemp(prefix="zelvio-bench-mixed-")
    paired_tablet(os.path.join(work, "app"))
    ftp_port, web_port = free_port(), free_port()
    env = {"ZELVIO_FTP_LISTEN": "127.0.0.1:%d" % ftp_port, "ZELVIO_FTP_PASSIVE_PORTS": "0-0",
           "ZELVIO_FTP_ROUTE_PROBE": "127.0.0.1:9",
           "ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % web_port}
    app = App(root=os.path.join(work, "app"), exe=a.exe, env=env, wait_ready=False)
    try:
        app.bridge = Bridge(app.socket_path, timeout=180)
        mf.wait_port(web_port)
        ctx, base, login = setup(app, work, a.smoke)
        pid = app.proc.pid
        with open("/proc/loadavg") as f:
            load_before = f.read().split()[:3]
        t0 = time.time()
        samples, stop = [], threading.Event()
        sampler = threading.Thread(target=memory, args=(pid, samples, stop, t0), daemon=True)
        sampler.start()
        # The level before the load, once the setup's import has given its memory back (two
        # quiet seconds after it).
        time.sleep(LEAD)
        until = time.time() + seconds
        load = Load(app, work, ctx, base, login, ftp_port, web_port, until, a.smoke)
        spawn = multiprocessing.get_context("spawn")
        out = spawn.Queue()
        procs = [spawn.Process(target=bridge_client,
                               args=("read", n, app.socket_path, ctx, until, 0, out))
                 for n in range(4)]
        procs.append(spawn.Process(target=bridge_client,
                                   args=("edit", 0, app.socket_path, ctx, until, 0.05, out)))
        for p in procs:
            p.start()
        threads = [threading.Thread(target=load.camera), threading.Thread(target=load.hot_folder),
                   threading.Thread(target=load.exports)]
        threads += [threading.Thread(target=load.tablet, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        for _ in procs:
            times, failures = out.get()
            for k, v in times.items():
                load.times.setdefault(k, []).extend(v)
            for k, v in failures.items():
                load.failures.setdefault(k, v)
        for p in procs:
            p.join()
        for t in threads:
            t.join()
        with open("/proc/loadavg") as f:
            load_after = f.read().split()[:3]
        end = time.time() - t0
        time.sleep(idle)
        stop.set()
        sampler.join()
        arrived = len(app.bridge.call("photo_list_by_session", {"sessionId": ctx["arrivals"]}))
        queue = app.bridge.call("export_queue_list")
    finally:
        app.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("mixed load of %.0f s on %d cores (load average before %s, after %s)"
          % (seconds, os.cpu_count(), " ".join(load_before), " ".join(load_after)))
    print("%-26s %7s %9s %9s %9s  %s" % ("command", "calls", "p50 ms", "p99 ms", "max ms", "failures"))
    for name in sorted(load.times):
        v = load.times[name]
        fail = load.failures.get(name)
        print("%-26s %7d %9.2f %9.2f %9.2f  %s" % (name, len(v), 1000 * statistics.median(v),
                                                   1000 * percentile(v, 0.99), 1000 * max(v),
                                                   fail if fail else ""))
    if load.export_events:
        print("export_start: events read before its answer (KiB), the last of them at (ms), answer at (ms): "
              + ", ".join("%.0f/%.0f/%.0f" % (b / 1024, 1000 * e, 1000 * t)
                          for b, e, t in load.export_events))
    done = sum(1 for i in queue if i["status"] == "completed")
    print("photos sent %d, imported %d; export items %d, completed %d"
          % (load.serial, arrived, len(queue), done))
    before = rss_at(samples, LEAD - 0.5)
    marks = [("before", LEAD - 0.5)] + [("%d min" % m, LEAD + 60 * m)
                                        for m in range(1, int(seconds // 60) + 1)]
    marks += [("end", end), ("idle %.0f s" % idle, end + idle)]
    print("resident memory (MiB): " + ", ".join("%s %.0f" % (k, rss_at(samples, t)) for k, t in marks))
    print("of it anonymous (MiB): " + ", ".join("%s %.0f" % (k, rss_at(samples, t, 2)) for k, t in marks))
    print("peak %.0f MiB; end / 5 min %.2f; idle / before %.2f (anonymous %.2f)"
          % (max(s[1] for s in samples), rss_at(samples, end) / rss_at(samples, min(end, LEAD + 300)),
             rss_at(samples, end + idle) / before,
             rss_at(samples, end + idle, 2) / rss_at(samples, LEAD - 0.5, 2)))


if __name__ == "__main__":
    main()
