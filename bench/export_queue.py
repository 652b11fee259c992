#!/usr/bin/python3
"""The export queue through the real program's bridge.

export_queue.py --exe PATH [--smoke]
- export_start with 1,000 and 5,000 photos of 20-row histories: the answer time, and the longest
  wait for the catalogue lock seen meanwhile by a second client calling export_recipe_list;
- export_queue_list and export_queue_stats with 10,000 items: the median answer time;
- 200 original copies (recipe of format original), from the call to the last item's event, against
  cp of the same files, in 5 rounds of each in turn: the median ratio, its spread and what each
  copy costs above cp's; and the merge of an export folder of 2,000 files
  (patient_consolidate_export_dir) against mv: the ratio.
--smoke uses 50, 100, 1,000, 20 and 200 instead, and one round of copies.
"""
import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from handoff import export_run  # noqa: E402  (from the call to the last item's end)


def fill_photos(db, sid, ids, history):
    rows = [(p, sid, "missing/%s.jpg" % p, p + ".jpg") for p in ids]
    db.executemany("INSERT INTO photos (id, session_id, proxy_path, original_filename, "
                   "current_sequence) VALUES (?, ?, ?, ?, %d)" % (history - 1), rows)
    edits = [(p, "exposure", "0.%d" % k, k) for p in ids for k in range(history)]
    db.executemany("INSERT INTO photo_adjustments_history (photo_id, parameter_path, "
                   "parameter_value, sequence) VALUES (?, ?, ?, ?)", edits)


def wait_idle(bridge, timeout=600):
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = bridge.call("export_queue_stats")
        if s["pending"] == 0 and s["processing"] == 0:
            return s
        time.sleep(0.05)
    raise RuntimeError("the queue did not drain")


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def start_timing(app, catalog_db, sid, n, history, folder):
    import sqlite3
    ids = ["s%d-%d" % (n, i) for i in range(n)]
    db = sqlite3.connect(catalog_db, timeout=30)
    with db:
        fill_photos(db, sid, ids, history)
    db.close()
    # A second client measures how long the catalogue stays taken.
    other = zelvio_client.Bridge(app.socket_path)
    waits, stop = [], threading.Event()

    def probe():
        while not stop.is_set():
            waits.append(timed(lambda: other.call("export_recipe_list")))

    t = threading.Thread(target=probe)
    t.start()
    answer = timed(lambda: app.bridge.call("export_start", {"input": {
        "photoIds": ids, "recipeIds": ["recipe_jpeg_hq"], "outputFolder": folder}}, timeout=300))
    stop.set()
    t.join()
    other.close()
    wait_idle(app.bridge)
    app.bridge.call("export_queue_clear")
    return answer, max(waits) if waits else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    zelvio_client.EXE = args.exe
    sizes = (50,) if args.smoke else (1000, 5000)
    queue_items = 100 if args.smoke else 10000
    copies = 20 if args.smoke else 200
    merge_files = 200 if args.smoke else 2000

    work = tempfile.mkdtemp(prefix="zelvio-bench-export-")
    app = zelvio_client.App(root=os.path.join(work, "app"))
    try:
        catalog = os.path.join(work, "Catalogue")
        b = app.bridge
        b.call("catalog_create", {"params": {"path": catalog}})
        pid = b.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
        db_path = os.path.join(catalog, "catalog.db")
        out = os.path.join(work, "out")

        for n in sizes:
            answer, lock = start_timing(app, db_path, sid, n, 20, out)
            print("export_start %5d photos x 20 edits: answer %7.1f ms, longest catalogue wait "
                  "of another client %6.1f ms" % (n, answer * 1e3, lock * 1e3))

        import sqlite3
        ids = ["q%d" % i for i in range(queue_items)]
        db = sqlite3.connect(db_path, timeout=30)
        with db:
            fill_photos(db, sid, ids, 1)
        db.close()
        b.call("export_start", {"input": {"photoIds": ids, "recipeIds": ["recipe_jpeg_hq"],
                                          "outputFolder": out}}, timeout=300)
        wait_idle(b)
        for cmd in ("export_queue_list", "export_queue_stats"):
            times = [timed(lambda: b.call(cmd)) for _ in range(5 if args.smoke else 20)]
            print("%s with %d items: median %.2f ms" % (cmd, queue_items,
                                                         statistics.median(times) * 1e3))
        b.call("export_queue_clear")

        from PIL import Image
        src = os.path.join(work, "originals")
        os.makedirs(src)
        buf = io.BytesIO()
        Image.new("RGB", (1200, 800), (90, 140, 200)).save(buf, "JPEG", quality=90)
        rows = []
        for i in range(copies):
            path = os.path.join(src, "o%03d.jpg" % i)
            with open(path, "wb") as f:
                f.write(buf.getvalue())
            rows.append(("c%d" % i, sid, path, "o%03d.jpg" % i))
        db = sqlite3.connect(db_path, timeout=30)
        with db:
            db.executemany("INSERT INTO photos (id, session_id, raw_path, original_filename) "
                           "VALUES (?, ?, ?, ?)", rows)
        db.close()
        ours, cps = [], []
        for k in range(1 if args.smoke else 5):
            copy_dir = os.path.join(work, "copies%d" % k)
            ours.append(export_run(app, [r[0] for r in rows], "recipe_original", copy_dir)[0])
            shutil.rmtree(copy_dir)
            cp_dir = os.path.join(work, "cp%d" % k)
            os.makedirs(cp_dir)
            cps.append(timed(lambda: subprocess.run(["cp"] + [r[2] for r in rows] + [cp_dir],
                                                    check=True)))
            shutil.rmtree(cp_dir)
        ratios = [o / c for o, c in zip(ours, cps)]
        om, cm = statistics.median(ours), statistics.median(cps)
        print("%d original copies: %.1f ms, cp %.1f ms, ratio %.2f (rounds %.2f to %.2f), "
              "%.2f ms a copy above cp" % (copies, om * 1e3, cm * 1e3, om / cm, min(ratios),
                                           max(ratios), (om - cm) * 1e3 / copies))

        exports = os.path.join(work, "exports")
        for name in ("Paul Petit", "Essai Banc", "mv-src", "mv-dst"):
            os.makedirs(os.path.join(exports, name))
        for i in range(merge_files):
            for name in ("Paul Petit", "mv-src"):
                with open(os.path.join(exports, name, "f%04d.jpg" % i), "wb") as f:
                    f.write(b"x" * 1024)
        merge = timed(lambda: b.call("patient_consolidate_export_dir", {"params": {
            "patientId": pid, "oldPrenom": "Paul", "oldNom": "Petit", "exportRoot": exports,
            "dryRun": False}}))
        files = [os.path.join(exports, "mv-src", f) for f in os.listdir(os.path.join(exports, "mv-src"))]
        mv = timed(lambda: subprocess.run(["mv"] + files + [os.path.join(exports, "mv-dst")],
                                          check=True))
        print("merge of %d files: %.1f ms, mv %.1f ms, ratio %.2f" % (merge_files, merge * 1e3,
                                                                      mv * 1e3, merge / mv))
    finally:
        app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
