#!/usr/bin/python3
"""The import through the real program's bridge: its speed beside vipsthumbnail making the same
proxy and thumbnail under `xargs -P $(nproc)` (100 generated 24-megapixel JPEGs, then 20 portrait
ones, Orientation 6), medians of interleaved runs with peak memory, and the durable-write limit
of each run (the originals written and synced file after file on the same disk, as the import
must have them before it reports them); then the resident memory
after many imports, with the program's own cap on malloc arenas and with glibc's default number
(MALLOC_ARENA_MAX=120, eight per core of a 15-core machine), each in a fresh process.

import_memory.py --exe PATH [--smoke] [--files N] [--speed-files N] [--runs N]
"""
import argparse
import os
import shutil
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
from zelvio_client import App  # noqa: E402
import ingest_proxy  # noqa: E402
from durable import durable_write_seconds  # noqa: E402

# The program's default proxy settings, set explicitly so that a screen-based choice cannot
# change them; thumbnails come at 512, quality 75, from the proxy.
PROXY, QUALITY, THUMB, THUMB_QUALITY = (ingest_proxy.PROXY, ingest_proxy.QUALITY,
                                        ingest_proxy.THUMB, ingest_proxy.THUMB_QUALITY)


def proc_value(pid, name, key):
    """The number after `key:` in /proc/PID/NAME (status: KiB; io: bytes)."""
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_mb(pid):
    return proc_value(pid, "status", "VmRSS") / 1024.0


def make_inbox(folder, count, size):
    """`count` distinct JPEGs of one picture: bytes after the end marker make each file new."""
    base = os.path.join(folder, "base.jpg")
    subprocess.run(["convert", "-size", size, "gradient:red-blue", "-quality", "92", base],
                   check=True)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    for i in range(count):
        with open(os.path.join(folder, "img_%04d.jpg" % i), "wb") as f:
            f.write(data + b"%08d" % i)


def exif_orientation_segment(orientation):
    """An APP1 EXIF segment whose first directory holds only Orientation."""
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + \
        struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def make_photos(folder, count, width, height, orientation):
    """`count` distinct JPEGs of one synthetic photograph (ingest_proxy's scene at quality 92):
    bytes after the end marker make each file new to the duplicate test."""
    base = os.path.join(folder, "base.jpg")
    # In a child, so that this process stays small while the others run.
    subprocess.run([sys.executable, ingest_proxy.__file__, "--write-jpeg", base, str(width),
                    str(height)], check=True)
    with open(base, "rb") as f:
        data = f.read()
    os.remove(base)
    if orientation != 1:
        data = data[:2] + exif_orientation_segment(orientation) + data[2:]
    paths = []
    for i in range(count):
        p = os.path.join(folder, "img_%04d.jpg" % i)
        with open(p, "wb") as f:
            f.write(data + b"%08d" % i)
        paths.append(p)
    return paths, len(data)


class TreePeak:
    """The largest sum of resident sizes of a process and its descendants, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak_kib, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            children, rss = {}, {}
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                children.setdefault(int(fields[1]), []).append(int(entry))
                rss[int(entry)] = int(fields[21]) * os.sysconf("SC_PAGESIZE") // 1024
            total, todo = 0, [self.pid]
            while todo:
                p = todo.pop()
                total += rss.get(p, 0)
                todo.extend(children.get(p, []))
            self.peak_kib = max(self.peak_kib, total)
            self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak_kib


def import_once(exe, paths, work):
    """Wall seconds of one ingest_import_files call over `paths` in a fresh program, its peak
    resident size (VmHWM, KiB), the proxy size it made and the bytes it read meanwhile."""
    root = tempfile.mkdtemp(prefix="zelvio-bench-import-", dir=work)
    try:
        with App(root=os.path.join(root, "app"), exe=exe) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": os.path.join(root, "cat")}})
            config = b.call("get_proxy_config")
            config.update(preset="custom", proxyMaxSize=PROXY, proxyQuality=QUALITY,
                          autoDetect=False)
            b.call("update_proxy_config", {"config": config})
            pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "M"}})
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
            # What it reads through read() and its kin (files and sockets alike).
            read0 = proc_value(app.proc.pid, "io", "rchar")
            start = time.perf_counter()
            photos = b.call("ingest_import_files", {"paths": paths, "patientId": pid,
                                                    "sessionId": sid}, timeout=3600)
            wall = time.perf_counter() - start
            read = proc_value(app.proc.pid, "io", "rchar") - read0
            peak = proc_value(app.proc.pid, "status", "VmHWM")
            if len(photos) != len(paths):
                raise SystemExit("%d of %d files imported" % (len(photos), len(paths)))
            return wall, peak, "%sx%s" % (photos[0]["width"], photos[0]["height"]), read
    finally:
        shutil.rmtree(root, ignore_errors=True)


def vips_once(paths, work):
    """Wall seconds of vipsthumbnail making each file's proxy, then the thumbnail from it, with
    one process per core at a time; the peak of the largest process and of all at once (KiB)."""
    out = tempfile.mkdtemp(prefix="zelvio-bench-vips-", dir=work)
    script = os.path.join(work, "vips.sh")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nset -e\nvipsthumbnail "$1" --size "%dx%d>" -o "$2.jpg[Q=%d]"\n'
                'vipsthumbnail "$2.jpg" --size "%dx%d>" -o "$2_t.jpg[Q=%d]"\n'
                % (PROXY, PROXY, QUALITY, THUMB, THUMB, THUMB_QUALITY))
    pairs = os.path.join(work, "pairs.txt")
    with open(pairs, "w") as f:
        for i, p in enumerate(paths):
            f.write("%s %s\n" % (p, os.path.join(out, "p%04d" % i)))
    report = os.path.join(work, "rss.txt")
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report, "sh", "-c",
                                 'xargs -P %d -n 2 sh "%s" < "%s"'
                                 % (os.cpu_count() or 1, script, pairs)])
        tree = TreePeak(proc.pid)
        if proc.wait() != 0:
            raise SystemExit("vipsthumbnail failed")
        wall = time.perf_counter() - start
        together = tree.stop()
        with open(report) as f:
            largest = int(f.read().split()[-1])
        size = subprocess.run(["identify", "-format", "%wx%h", os.path.join(out, "p0000.jpg")],
                              capture_output=True, text=True, check=True).stdout
        return wall, largest, together, size
    finally:
        shutil.rmtree(out, ignore_errors=True)


def speed(exe, count, portrait, runs, smoke, work):
    width, height = (1200, 800) if smoke else (6000, 4000)
    for label, n, orientation in (("landscape", count, 1), ("portrait (Orientation 6)", portrait,
                                                            6)):
        inbox = tempfile.mkdtemp(prefix="zelvio-bench-inbox-", dir=work)
        try:
            paths, size = make_photos(inbox, n, width, height, orientation)
            ours, vips, limit, loads = [], [], [], []
            for _ in range(runs):  # interleaved, so that a busy moment hits both alike
                with open("/proc/loadavg") as f:
                    loads.append(f.read().split()[0])
                ours.append(import_once(exe, paths, work))
                vips.append(vips_once(paths, work))
                limit.append(durable_write_seconds(paths, work))
            t_ours = statistics.median(r[0] for r in ours)
            t_vips = statistics.median(r[0] for r in vips)
            t_limit = statistics.median(limit)
            print("import of %d %s %dx%d JPEGs (%.1f MB each), proxy %d q%d, thumbnail %d q%d, "
                  "median of %d interleaved runs:" % (n, label, width, height, size / 1e6, PROXY,
                                                      QUALITY, THUMB, THUMB_QUALITY, runs))
            print("  zelvio through the bridge: %.2f s (%.1f photos/s), peak %.0f MiB (whole "
                  "process), proxy %s, %.2f bytes read per source byte; runs %s"
                  % (t_ours, n / t_ours, max(r[1] for r in ours) / 1024, ours[0][2],
                     ours[0][3] / (n * size), " ".join("%.2f" % r[0] for r in ours)))
            print("  vipsthumbnail, xargs -P %d: %.2f s, peak %.0f MiB the largest process, "
                  "%.0f MiB all at once, proxy %s; runs %s"
                  % (os.cpu_count() or 1, t_vips, max(r[1] for r in vips) / 1024,
                     max(r[2] for r in vips) / 1024, vips[0][3],
                     " ".join("%.2f" % r[0] for r in vips)))
            print("  durable limit (the originals written and synced one after another): %.2f s; "
                  "runs %s" % (t_limit, " ".join("%.2f" % t for t in limit)))
            print("  time ratio zelvio/vipsthumbnail: %.2f (target at most 0.45), zelvio/durable "
                  "limit %.2f; load before each run %s" % (t_ours / t_vips, t_ours / t_limit,
                                                            " ".join(loads)))
        finally:
            shutil.rmtree(inbox, ignore_errors=True)


def measure(exe, inbox, env):
    root = tempfile.mkdtemp(prefix="zelvio-bench-mem-")
    try:
        with App(root=os.path.join(root, "app"), env=env, exe=exe) as app:
            app.bridge.call("catalog_create", {"params": {"path": os.path.join(root, "cat")}})
            pid = app.bridge.call("patient_create", {"params": {"nom": "Bench", "prenom": "M"}})
            sid = app.bridge.call("session_create", {"params": {"patientId": pid,
                                                                "title": "Bench"}})
            before = rss_mb(app.proc.pid)
            app.bridge.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                    "sessionId": sid}, timeout=3600)
            return before, rss_mb(app.proc.pid)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", default="6000x4000")
    ap.add_argument("--speed-files", type=int, default=100)
    ap.add_argument("--portrait-files", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    exe = os.path.abspath(a.exe)
    work = tempfile.mkdtemp(prefix="zelvio-bench-import-speed-")
    try:
        if a.smoke:
            speed(exe, 4, 2, 1, True, work)
        else:
            speed(exe, a.speed_files, a.portrait_files, a.runs, False, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    count, size = (20, "1200x800") if a.smoke else (a.files, a.size)
    inbox = tempfile.mkdtemp(prefix="zelvio-bench-inbox-")
    try:
        make_inbox(inbox, count, size)
        for label, env in (("capped (program default)", {}),
                           ("glibc default arenas", {"MALLOC_ARENA_MAX": "120"})):
            before, after = measure(os.path.abspath(a.exe), inbox, env)
            print("%-26s %d imports of %s: RSS %.0f MiB before, %.0f MiB after"
                  % (label, count, size, before, after))
    finally:
        shutil.rmtree(inbox, ignore_errors=True)


if __name__ == "__main__":
    main()
