#!/usr/bin/python3
"""Levels 3 and 6 of the VDDS bridge program as their callers see them.
Level 3: from starting zelvio-vdds on a [PATID] file to READY=1, for a media list of 300 items
that a loopback stand-in of the application answers from memory (no thumbnails).
Level 6: `simulate --stage 6 --count 20`, the push's own duration (start of the fake module to
its READY=1, polled every 100 ms) and the whole run.

vdds_levels.py --exe PATH [--smoke] [--runs N]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vdds_standin import StandIn  # noqa: E402

REQUEST = "[PATID]\r\nPVS=Julie\r\nPATID=4711\r\nTHUMBNAILS=0\r\nREADY=0\r\n"


def level3(exe, env, root, runs):
    standin = StandIn(env["XDG_DATA_HOME"])
    standin.media = {"found": True, "warnings": [], "items": [
        {"mmoid": "ZELVIO%04X" % i, "photoId": str(i), "date": "20240105", "time": "09:30",
         "thumbnail": None, "sessionTitle": "Séance", "stepName": "Face %d" % i,
         "comment": None, "placeholder": False} for i in range(300)]}
    standin.publish()
    path = os.path.join(root, "mmoinf.ini")
    times = []
    try:
        for _ in range(runs):
            with open(path, "w", newline="") as f:
                f.write(REQUEST)
            start = time.perf_counter()
            p = subprocess.Popen([exe, path], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while True:
                with open(path, "rb") as f:
                    if b"READY=1" in f.read():
                        times.append(time.perf_counter() - start)
                        break
                if time.perf_counter() - start > 60:
                    raise SystemExit("no READY=1 after 60 s")
                time.sleep(0.0005)
            p.wait()
            with open(path, "rb") as f:
                if b"[MMO300]" not in f.read():
                    raise SystemExit("the answer does not hold 300 items")
    finally:
        standin.close()
    return times


def level6(exe, env, runs):
    pushes, wholes = [], []
    for _ in range(runs):
        start = time.perf_counter()
        p = subprocess.run([exe, "simulate", "--stage", "6", "--count", "20"], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        wholes.append(time.perf_counter() - start)
        if p.returncode != 0:
            raise SystemExit("stage 6 failed")
        with open(os.path.join(env["XDG_DATA_HOME"], "fr.zelvio.desktop", "logs", "vdds.log"),
                  encoding="utf-8") as f:
            ms = re.findall(r"\[out\] résultat : ok=true .* en (\d+) ms", f.read())
        pushes.append(int(ms[-1]) / 1e3)
    return pushes, wholes


def show(name, xs):
    xs = sorted(xs)
    p95 = xs[min(len(xs) - 1, int(round(0.95 * (len(xs) - 1))))]
    print("%-34s median %.1f ms  p95 %.1f ms  (%d runs)"
          % (name, statistics.median(xs) * 1e3, p95 * 1e3, len(xs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    runs = 2 if args.smoke else args.runs
    root = tempfile.mkdtemp(prefix="zelvio-bench-vdds-levels-")
    try:
        env = {k: v for k, v in os.environ.items() if k != "ZELVIO_VDDS_FAKE_PVS"}
        env.update(XDG_DATA_HOME=os.path.join(root, "data"), TMPDIR=root, ZELVIO_EXE="/bin/true",
                   ZELVIO_VDDS_INI=os.path.join(root, "VDDS_MMI.INI"))
        show("level 3, 300 items, start→READY", level3(args.exe, env, root, runs))
        pushes, wholes = level6(args.exe, env, runs)
        show("level 6, 20 items, push", pushes)
        show("level 6, 20 items, whole stage", wholes)
        print("push poll interval: 100 ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
