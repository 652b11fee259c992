#!/usr/bin/python3
"""A case of 500 MiB (ten 50 MiB originals) picked up by code through the relay stand-in by
the real program (`envoi_retirer`: download, package, import), beside `curl -k` fetching the
same files straight from the sender's stand-in. Rounds interleaved, a new case each round;
medians and the ratio, and the share of the pickup before its import step ("ouverture").

envoi_pickup.py --exe PATH [--smoke]   (--smoke: 4 MiB, one round)
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from envoi_fixtures import Workstation  # noqa: E402
from relay_stand_in import Relay  # noqa: E402
from test_envoi_code import SECRET, SenderStandIn, check_value, random_files  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    zelvio_client.EXE = args.exe
    piece, count = ((400 << 10), 10) if args.smoke else ((50 << 20), 10)
    rounds = 1 if args.smoke else 3
    root = tempfile.mkdtemp(prefix="zelvio-bench-envoi-pickup-")
    sender = SenderStandIn(root)
    sender.log_bodies = False
    relay = Relay("pump", target=sender.port)
    ws = None
    try:
        ws = Workstation(root, "recoit")
        code = "ABCDE" + SECRET + check_value(SECRET, sender.fingerprint)
        opened = {}

        def watch():
            while True:
                msg = ws.bridge.events.get()
                if msg.get("event") == "envoi:retrait" and msg["payload"].get("etape") == "ouverture":
                    opened.setdefault("t", time.perf_counter())

        threading.Thread(target=watch, daemon=True).start()
        ours, before_import, anchor = [], [], []
        for r in range(rounds):
            files = random_files(*[piece] * count)
            sender.serve("bench-%d" % r, files)
            opened.clear()
            t = time.perf_counter()
            result = ws.call("envoi_retirer", {"code": code, "relayUrl": relay.url}, timeout=1800)
            ours.append(time.perf_counter() - t)
            assert result["photos"] == count and not result["dejaPresent"], result
            deadline = time.time() + 30
            while "t" not in opened and time.time() < deadline:
                time.sleep(0.01)
            before_import.append(opened.get("t", t) - t)
            urls = ["https://%s/envoi/fichier/%s" % (sender.address, h) for h in files]
            t = time.perf_counter()
            cmd = ["curl", "-k", "-s", "-f"]
            for u in urls:
                cmd += ["-o", "/dev/null", u]
            subprocess.run(cmd, check=True)
            anchor.append(time.perf_counter() - t)
            # What the import placed is not needed again: the disk is shared.
            for d in glob.glob(os.path.join(ws.catalog, "media", "patients", "*")):
                shutil.rmtree(d, ignore_errors=True)
        mib = piece * count / (1 << 20)
        o, b, c = statistics.median(ours), statistics.median(before_import), statistics.median(anchor)
        print("pickup of %.0f MiB (%d files) through the relay, imported: %.3f s, %.0f MiB/s "
              "(%.3f s before the import step); curl -k from the sender %.3f s, %.0f MiB/s; "
              "ratio %.2f (medians of %d interleaved rounds)"
              % (mib, count, o, mib / o, b, c, mib / c, o / c, rounds))
    finally:
        if ws:
            ws.app.stop()
        relay.close()
        sender.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
