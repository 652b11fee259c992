#!/usr/bin/python3
"""The three local-mask commands through the real program's bridge on a cached mask proxy
(a 4000 x 3000 JPEG proxy, decoded once), median and p95 over the runs; the user paints while
these answer, so they should stay well under 100 ms.

mask_commands.py --exe PATH [--smoke] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ.setdefault("ZELVIO_EXE", "")

from PIL import Image  # noqa: E402

import zelvio_client  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=50)
    args = ap.parse_args()
    runs = 3 if args.smoke else args.runs
    root = tempfile.mkdtemp(prefix="zelvio-bench-masks-")
    try:
        proxy = os.path.join(root, "proxy.jpg")
        size = (800, 600) if args.smoke else (4000, 3000)
        Image.radial_gradient("L").resize(size).convert("RGB").save(proxy, quality=85)
        app = zelvio_client.App(root=os.path.join(root, "app"), exe=os.path.abspath(args.exe))
        try:
            mask = {"kind": "color", "color": {"l": 50, "a": 0, "b": 0, "tolerance": 20, "feather": 10},
                    "strokes": [{"pts": [0.2, 0.3, 0.5, 0.5, 0.8, 0.6], "r": 0.05, "hardness": 0.5,
                                 "tolerance": 10}]}
            calls = {
                "local_hsl_presence": {"proxyPath": proxy, "mask": mask},
                "local_mask_preview": {"proxyPath": proxy, "mask": mask, "contour": True},
                "local_mask_pick_color": {"proxyPath": proxy, "x": 0.4, "y": 0.6},
            }
            app.bridge.call("local_mask_pick_color", calls["local_mask_pick_color"], timeout=120)
            for name, call_args in calls.items():
                times = []
                for _ in range(runs):
                    start = time.perf_counter()
                    app.bridge.call(name, call_args, timeout=120)
                    times.append((time.perf_counter() - start) * 1000)
                times.sort()
                p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
                print("%-24s median %7.2f ms  p95 %7.2f ms  (%d runs)" %
                      (name, statistics.median(times), p95, runs))
        finally:
            app.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
