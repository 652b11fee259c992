#!/usr/bin/python3
"""Level 1 as practice software sees it: from starting zelvio-vdds on a [PATIENT] exchange file
to READY=1 in that file, median and p99 over 50 runs, beside /bin/true started the same way
(the ratio is the bridge program's own cost). The practice side allows 1 s.

vdds_level1.py --exe PATH [--smoke] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

REQUEST = ("[PATIENT]\r\nPATID=123\r\nLASTNAME=Dupont\r\nFIRSTNAME=Jean\r\nBIRTHDAY=19800512\r\n"
           "PVS=Julie\r\n")


def start_to_ready(argv, env, path):
    """Seconds from the start of the process to READY=1 in the file (for /bin/true: its end)."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if path is None:
        p.wait()
        return time.perf_counter() - start
    while True:
        with open(path, "rb") as f:
            if b"READY=1" in f.read():
                elapsed = time.perf_counter() - start
                break
        if time.perf_counter() - start > 10:
            raise SystemExit("no READY=1 after 10 s")
        time.sleep(0.0005)
    p.wait()
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=50)
    args = ap.parse_args()
    runs = 5 if args.smoke else args.runs
    root = tempfile.mkdtemp(prefix="zelvio-bench-vdds-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"),
                   TMPDIR=root, ZELVIO_EXE="/bin/true",
                   ZELVIO_VDDS_INI=os.path.join(root, "VDDS_MMI.INI"))
        path = os.path.join(root, "patient.ini")
        bridge, true = [], []
        for _ in range(runs):
            with open(path, "w", newline="") as f:
                f.write(REQUEST)
            bridge.append(start_to_ready([args.exe, path], env, path))
            true.append(start_to_ready(["/bin/true"], env, None))
        for name, xs in (("zelvio-vdds level 1", bridge), ("/bin/true", true)):
            xs = sorted(xs)
            p99 = xs[min(len(xs) - 1, int(round(0.99 * (len(xs) - 1))))]
            print("%-20s median %.2f ms  p99 %.2f ms  (%d runs)"
                  % (name, statistics.median(xs) * 1e3, p99 * 1e3, len(xs)))
        print("ratio (median): %.1f ; allowed: 1000 ms"
              % (statistics.median(bridge) / statistics.median(true)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
