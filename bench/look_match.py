#!/usr/bin/python3
"""look_match_compute through the real program's bridge: the time per target at the working size
of 900 px (photos of 1200 x 800, rendered as exported and reduced), on the machine's Vulkan
device (Mesa's software device where there is no GPU). A call with no target times the
reference's load and render alone; the per-target figure is what each target adds.

look_match.py --exe PATH [--smoke]    (--smoke: 2 targets of 480 x 320)
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from test_look_match import save, scene  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(args.exe)
    (w, h), count, runs = ((480, 320), 2, 1) if args.smoke else ((1200, 800), 8, 3)
    work = tempfile.mkdtemp(prefix="zelvio-bench-look-")
    app = zelvio_client.App(root=os.path.join(work, "app"))
    try:
        catalog = os.path.join(work, "Catalogue")
        app.bridge.call("catalog_create", {"params": {"path": catalog}})
        pid = app.bridge.call("patient_create", {"params": {"nom": "Banc", "prenom": "Look"}})
        sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Look"}})
        pixels = scene(w, h)
        ids = ["ref"] + ["t%02d" % i for i in range(count)]
        for i, pho in enumerate(ids):
            rel = "media/bench/%s.jpg" % pho
            # Each target a little warmer than the last, so that every fit has work to do.
            save(os.path.join(catalog, rel), pixels, (1.0, 1.0 - 0.01 * i, 1.0 - 0.03 * i))
            zelvio_client.catalog_sql(catalog, "INSERT INTO photos (id, session_id, proxy_path, "
                                      "width, height) VALUES (?, ?, ?, ?, ?)",
                                      (pho, sid, rel, w, h))

        def compute(targets):
            start = time.perf_counter()
            out = app.bridge.call("look_match_compute", {
                "referenceId": "ref", "targets": [{"photoId": t} for t in targets]}, timeout=1800)
            assert all(r["erreur"] is None for r in out), out
            return time.perf_counter() - start

        compute([])  # the GPU pipelines are compiled once per process
        alone = statistics.median(compute([]) for _ in range(runs))
        full = statistics.median(compute(ids[1:]) for _ in range(runs))
        print("look_match_compute size=%dx%d targets=%d reference=%.0f ms "
              "per target=%.0f ms (median of %d calls)"
              % (w, h, count, alone * 1000, (full - alone) / count * 1000, runs))
    finally:
        app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
