#!/usr/bin/python3
"""A whole first sync run through the real program: 200 photos of 1.16 MiB and 282 rows sent to
the practice-server stand-in (receiver_sync_now, from the call to its report), beside `curl -k`
making the same media requests (the state of each original, then its bytes) on one connection.
Each round is a new workstation with the same catalogue, so that every row and original goes.
Rounds interleaved; medians and ratio.

sync_run.py --exe PATH [--smoke] [--rounds N] [--count N]   (--smoke: 10 photos, one round)
Each pair of rounds prints the machine's load before it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from practice_stand_in import PracticeServer  # noqa: E402
from test_receiver_sync import Workstation, b3sum  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, help="photos (200; 10 with --smoke)")
    args = ap.parse_args()
    zelvio_client.EXE = args.exe
    count = args.count or (10 if args.smoke else 200)
    size = 1216 << 10
    sessions = max(1, count * 81 // 200)
    rounds = 1 if args.smoke else args.rounds
    print("load %s" % open("/proc/loadavg").read().strip())
    root = tempfile.mkdtemp(prefix="zelvio-bench-sync-run-")
    server = PracticeServer(root)
    server.log_bodies = False
    store = server.enable_sync()
    stations = []
    try:
        files = os.path.join(root, "files")
        os.makedirs(files)
        digests = []
        for i in range(count):
            with open(os.path.join(files, "p%03d.jpg" % i), "wb") as f:
                f.write(os.urandom(size))
            digests.append(b3sum(os.path.join(files, "p%03d.jpg" % i)))
        auth = ["-H", "Authorization: Bearer " + server.token, "-H", "X-Client-Type: desktop-cabinet"]
        base = "https://%s/media/" % server.address

        def station(r):
            ws = Workstation(root, "ws%d" % r, server, ("%x" % (r + 10)) * 32)
            ws.sql("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Banc', 'Essai')")
            for s in range(sessions):
                ws.sql("INSERT INTO sessions (id, patient_id) VALUES (?, 'p1')", ("s%d" % s,))
            raw = "media/patients/p1/sessions/s0/raw"
            shutil.copytree(files, ws.path(raw))
            for i, d in enumerate(digests):
                ws.sql("INSERT INTO photos (id, session_id, raw_path, raw_content_hash, byte_size, "
                       "original_filename) VALUES (?, ?, ?, ?, ?, ?)",
                       ("ph%d" % i, "s%d" % (i % sessions), "%s/p%03d.jpg" % (raw, i), d, size,
                        "p%03d.jpg" % i))
            stations.append(ws)
            return ws

        def forget_media():
            for d in digests + ["f%063x" % i for i in range(count)]:
                store.media.pop(d, None)
                store.complete.discard(d)

        ours, theirs, loads = [], [], []
        for r in range(rounds):
            ws = station(r)
            loads.append(" ".join(open("/proc/loadavg").read().split()[:3]))
            forget_media()
            t = time.perf_counter()
            report = ws.sync()
            ours.append(time.perf_counter() - t)
            assert report["mediaUploaded"] == count, report
            ws.app.stop()
            # The same requests on one connection: each original's state, then its bytes.
            cmd = ["curl", "-k", "-s"]
            for i in range(count):
                name = "f%063x" % i
                cmd += auth + ["-o", "/dev/null", base + name + "/state", "--next", "-k", "-s",
                               "-H", "Expect:"] + auth + [
                    "-o", "/dev/null", "-T", os.path.join(files, "p%03d.jpg" % i),
                    base + name + "?offset=0&total=%d" % size]
                if i + 1 < count:
                    cmd += ["--next", "-k", "-s"]
            t = time.perf_counter()
            subprocess.run(cmd + ["-w", "%{http_code} "], check=True, capture_output=True)
            theirs.append(time.perf_counter() - t)
            forget_media()
        o, c = statistics.median(ours), statistics.median(theirs)
        mib = count * size / 2**20
        print("first sync run of %d photos (%.0f MiB) and %d rows: %.2f s; curl -k, the same media "
              "requests on one connection: %.2f s; ratio %.2f; rounds %s / %s"
              % (count, mib, count + sessions + 1, o, c, o / c, " ".join("%.2f" % x for x in ours),
                 " ".join("%.2f" % x for x in theirs)))
        print("  load before each pair: %s" % "; ".join(
            "%.2f (%s)" % (a / b, l) for a, b, l in zip(ours, theirs, loads)))
        print("load %s" % open("/proc/loadavg").read().strip())
    finally:
        for ws in stations:
            ws.app.stop()
        server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
