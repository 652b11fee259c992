#!/usr/bin/python3
"""Media transfers of the sync through the real program: one 1 GiB original sent by one
workstation (4 MiB pieces) and received by another (staged, BLAKE3-checked, placed), each
timed as a whole `receiver_sync_now`, beside `curl -k` sending and fetching the same bytes
from the same practice-server stand-in. Rounds interleaved; medians and ratios.

sync_media.py --exe PATH [--smoke]   (--smoke: 8 MiB, one round)
"""
import argparse
import glob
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


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--mib", type=int, default=1024, help="size of the original")
    args = ap.parse_args()
    zelvio_client.EXE = args.exe
    size = (8 if args.smoke else args.mib) << 20
    rounds = 1 if args.smoke else 3
    root = tempfile.mkdtemp(prefix="zelvio-bench-sync-media-")
    server = PracticeServer(root)
    server.log_bodies = False
    store = server.enable_sync()
    a = b = None
    try:
        a = Workstation(root, "a", server, "a" * 32)
        b = Workstation(root, "b", server, "b" * 32)
        stored = "media/patients/p1/sessions/s1/raw/original.bin"
        path = a.path(stored)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            for _ in range(size >> 20):
                f.write(os.urandom(1 << 20))
        digest = b3sum(path)
        os.makedirs(os.path.join(root, "pieces"))
        subprocess.run(["split", "-b", str(4 << 20), "-d", "-a", "4", path,
                        os.path.join(root, "pieces", "p")], check=True)
        a.sql("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Banc', 'Essai')")
        a.sql("INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1')")
        a.sql("INSERT INTO photos (id, session_id, raw_path, raw_content_hash, byte_size, "
              "original_filename) VALUES ('ph1', 's1', ?, ?, ?, 'original.bin')", (stored, digest, size))
        base = "https://%s/media/" % server.address
        auth = ["-H", "Authorization: Bearer " + server.token, "-H", "X-Client-Type: desktop-cabinet"]
        received = b.path("media/patients/p1/sessions/s1/raw/original.bin")

        def ours_up():
            report = a.sync()
            assert report["mediaUploaded"] == 1, report

        def reset_up():
            a.sql("UPDATE held_media SET on_server = 0")
            store.media.pop(digest, None)
            store.complete.discard(digest)

        def ours_down():
            report = b.sync()
            assert report["mediaDownloaded"] == 1, report

        def reset_down():
            b.sql("UPDATE photos SET raw_path = NULL, proxy_path = NULL, thumb_path = NULL")
            for p in (received, received + ".download"):
                if os.path.exists(p):
                    os.remove(p)

        def curl_up():
            subprocess.run(["curl", "-k", "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", path] + auth +
                           [base + "f" * 64 + "?offset=0&total=%d" % size], check=True)
            store.media.pop("f" * 64, None)
            store.complete.discard("f" * 64)

        # The same bytes in the program's 4 MiB pieces, one request each on one connection:
        # what the piece count alone costs on this stand-in.
        pieces = sorted(glob.glob(os.path.join(root, "pieces", "*")))

        def curl_pieces():
            cmd = ["curl", "-k", "-s", "-H", "Expect:"] + auth
            for i, piece in enumerate(pieces):
                cmd += ["-o", "/dev/null", "-T", piece,
                        base + "e" * 64 + "?offset=%d&total=%d" % (i * (4 << 20), size)]
            codes = subprocess.run(cmd + ["-w", "%{http_code} "], capture_output=True, text=True).stdout
            assert set(codes.split()) == {"200"}, codes[:300]
            store.media.pop("e" * 64, None)
            store.complete.discard("e" * 64)

        def curl_down():
            subprocess.run(["curl", "-k", "-s", "-f", "-o", "/dev/null"] + auth + [base + digest],
                           check=True)

        # Warm-up: the rows reach the server and B, and the media go both ways once.
        ours_up()
        ours_down()
        assert b3sum(received) == digest
        up, up_curl, up_pieces, down, down_curl = [], [], [], [], []
        for _ in range(rounds):
            reset_up()
            up.append(timed(ours_up))
            up_curl.append(timed(curl_up))
            up_pieces.append(timed(curl_pieces))
            reset_down()
            down.append(timed(ours_down))
            down_curl.append(timed(curl_down))
        assert b3sum(received) == digest
        idle = statistics.median(timed(a.sync) for _ in range(3))
        mib = size / (1 << 20)
        for name, ours, anchor in (("upload", up, up_curl), ("download", down, down_curl)):
            o, c = statistics.median(ours), statistics.median(anchor)
            print("media %s of %.0f MiB (whole sync run): %.3f s, %.0f MiB/s; curl -k %.3f s, "
                  "%.0f MiB/s; ratio %.2f (medians of %d interleaved rounds)"
                  % (name, mib, o, mib / o, c, mib / c, o / c, rounds))
            if name == "upload":
                p = statistics.median(up_pieces)
                print("  curl -k sending the same %d pieces of 4 MiB, one connection: %.3f s "
                      "(ratio against it %.2f); a sync run with nothing to send %.3f s, so "
                      "%.1f ms a piece in the program"
                      % (len(pieces), p, o / p, idle, (o - idle) / len(pieces) * 1000))
    finally:
        for w in (a, b):
            if w:
                w.app.stop()
        server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
