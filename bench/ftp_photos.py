#!/usr/bin/python3
"""A camera's burst through the real program's FTP server on loopback: N photos (24 MP JPEGs,
about 10 MB each) sent by one curl over one control connection, beside vsftpd receiving the same
files from the same client in the same run (throughput, medians of interleaved rounds), and for
ours the time from curl's end (the last byte) to the last photo's row in the catalogue
("ingest:done" of the last file). Then the same bytes under names the import passes over, so
that the reception alone is timed beside vsftpd, with our program's processor time per burst.
Each round also times the durable-write limit: the same bytes written and synced file after file
on the same disk (ours answers each upload only once its file is synced; vsftpd syncs nothing).

ftp_photos.py --exe PATH [--smoke] [--photos N] [--rounds N]
"""
import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402
from camera_transfers import free_port, vsftpd  # noqa: E402
from durable import durable_write_seconds  # noqa: E402


def photos(work, n, width, height):
    """N distinct JPEGs: one picture, each file with its own comment segment."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:height, 0:width]
    base = np.stack([(x * 255 // width), (y * 255 // height), ((x + y) * 127 // (width + height))], axis=-1)
    pixels = np.clip(base + rng.normal(0, 12, base.shape), 0, 255).astype(np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=92)
    jpeg = out.getvalue()
    paths = []
    for i in range(n):
        comment = b"burst %06d" % i
        segment = b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment
        p = os.path.join(work, "DSC_%04d.JPG" % i)
        with open(p, "wb") as f:
            f.write(jpeg[:2] + segment + jpeg[2:])
        paths.append(p)
    return paths


def curl_burst(url, paths, user=None):
    cmd = ["curl", "-sS", "-T", "{" + ",".join(paths) + "}", url]
    if user:
        cmd[1:1] = ["--user", user]
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def reset_vsftpd_folder(work):
    up = os.path.join(work, "ftp", "up")
    shutil.rmtree(up, ignore_errors=True)
    os.makedirs(up)
    os.chmod(up, 0o777)


def process_cpu(pid):
    """User and system seconds of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--photos", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    n, w, h, rounds = (3, 640, 480, 1) if a.smoke else (a.photos, 6000, 4000, a.rounds)
    work = tempfile.mkdtemp(prefix="zelvio-bench-ftp-")
    port, vport = free_port(), free_port()
    env = {"ZELVIO_FTP_LISTEN": "127.0.0.1:%d" % port, "ZELVIO_FTP_PASSIVE_PORTS": "0-0",
           "ZELVIO_FTP_ROUTE_PROBE": "127.0.0.1:9"}
    src = os.path.join(work, "src")
    os.makedirs(src)
    paths = photos(src, n, w, h)
    total_mb = sum(os.path.getsize(p) for p in paths) / 1e6
    server = vsftpd(work, vport)
    try:
        with App(root=os.path.join(work, "app"), env=env, exe=a.exe) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": os.path.join(work, "cat")}})
            pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "Ftp"}})
            def rounds_of(files, title, photos_too):
                """Interleaved bursts to ours and to vsftpd and the durable limit: seconds of
                each, and for ours the time from the last byte to the last ingest:done (photos)
                or the processor time."""
                ours, theirs, limit, after = [], [], [], []
                for r in range(rounds):
                    # A session each round, so that no file is a duplicate of the round before.
                    sid = b.call("session_create", {"params": {"patientId": pid, "title": "%s %d" % (title, r)}})
                    login = b.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
                    while not b.events.empty():
                        b.events.get()
                    before = process_cpu(app.proc.pid)
                    secs = curl_burst("ftp://127.0.0.1:%d/" % port, files,
                                      "%s:%s" % (login["username"], login["password"]))
                    end = time.perf_counter()
                    if photos_too:
                        for _ in files:
                            b.wait_event("ingest:done", timeout=600)
                        after.append(time.perf_counter() - end)
                    else:
                        after.append(process_cpu(app.proc.pid) - before)
                    ours.append(secs)
                    b.call("ftp_stop_server")
                    theirs.append(curl_burst("ftp://127.0.0.1:%d/up/" % vport, files))
                    reset_vsftpd_folder(work)
                    limit.append(durable_write_seconds(files, work))
                with open("/proc/loadavg") as f:
                    load = f.read().split()[0]
                med = statistics.median
                return med(ours), med(theirs), med(limit), med(after), load, ours

            def seconds(o, t, d):
                return ("zelvio %.3f s (%.0f MB/s), vsftpd %.3f s (%.0f MB/s), durable limit %.3f s; "
                        "speed zelvio/vsftpd %.2f, time zelvio/durable %.2f" % (o, total_mb / o, t, total_mb / t,
                                                                     d, t / o, o / d))

            o, t, d, lag, load, each = rounds_of(paths, "Rafale", True)
            print("ftp burst of %d x %.1f MB (%dx%d JPEG) by one curl: %s; last photo in the catalogue "
                  "%.2f s after the last byte (median of %d, ours %s; load %s)"
                  % (n, total_mb / n, w, h, seconds(o, t, d), lag, rounds,
                     " ".join("%.3f" % x for x in each), load))
            # The reception alone: links named .bin to the same photos, which the import skips.
            bins = os.path.join(work, "bin")
            os.makedirs(bins)
            for p in paths:
                os.symlink(p, os.path.join(bins, os.path.basename(p)[:-4] + ".bin"))
            o, t, d, cpu, load, each = rounds_of(sorted(os.path.join(bins, f) for f in os.listdir(bins)),
                                                 "Réception", False)
            print("ftp reception alone, the same %d files by one curl: %s; %.2f s of processor per burst "
                  "(median of %d, ours %s; load %s)"
                  % (n, seconds(o, t, d), cpu, rounds, " ".join("%.3f" % x for x in each), load))
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
