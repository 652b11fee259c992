#!/usr/bin/python3
"""The move of many photos to another patient through the real program's bridge (the command
holds the catalogue lock throughout), back and forth, median of the runs. For scale, the same
files renamed one by one and their rows updated in one transaction by this script: a move that
neither syncs nor keeps the old names until the rows name the new ones.

photo_move.py --exe PATH [--smoke] [--photos N] [--runs N]
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from zelvio_client import App, catalog_sql, put_photo  # noqa: E402


def plain_move(catalog, ids, src_sid, dst_pid, dst_sid, src_pid):
    """Renames each photo's three files into the other patient's session and updates the rows."""
    start = time.perf_counter()
    db = sqlite3.connect(os.path.join(catalog, "catalog.db"))
    rows = db.execute("SELECT id, raw_path, proxy_path, thumb_path FROM photos WHERE session_id = ?",
                      (src_sid,)).fetchall()
    old = "media/patients/%s/sessions/%s/" % (src_pid, src_sid)
    new = "media/patients/%s/sessions/%s/" % (dst_pid, dst_sid)
    with db:
        for pho, *paths in rows:
            moved = []
            for p in paths:
                q = new + p[len(old):]
                os.makedirs(os.path.dirname(os.path.join(catalog, q)), exist_ok=True)
                os.rename(os.path.join(catalog, p), os.path.join(catalog, q))
                moved.append(q)
            db.execute("UPDATE photos SET session_id = ?, raw_path = ?, proxy_path = ?, "
                       "thumb_path = ? WHERE id = ?", (dst_sid, *moved, pho))
    db.close()
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--photos", type=int, default=500)
    ap.add_argument("--runs", type=int, default=6)
    a = ap.parse_args()
    count, runs = (20, 2) if a.smoke else (a.photos, a.runs)
    root = tempfile.mkdtemp(prefix="zelvio-bench-move-")
    try:
        catalog = os.path.join(root, "Catalogue")
        with App(root=os.path.join(root, "app"), exe=a.exe) as app:
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            pats = []
            for nom in ("Source", "Cible"):
                pid = app.bridge.call("patient_create", {"params": {"nom": nom, "prenom": "B"}})
                sid = app.bridge.call("session_create", {"params": {"patientId": pid,
                                                                    "title": "Bilan"}})
                pats.append((pid, sid))
            ids = [put_photo(catalog, pats[0][0], pats[0][1], "p%04d" % k) for k in range(count)]
            times = []
            target = 1
            for _ in range(runs):
                start = time.perf_counter()
                r = app.bridge.call("photo_move_to_patient",
                                    {"photoIds": ids, "targetPatientId": pats[target][0]},
                                    timeout=600)
                times.append(time.perf_counter() - start)
                if r["movedCount"] != count:
                    raise SystemExit("moved %s of %d" % (r["movedCount"], count))
                target = 1 - target
        # The program made a session of its own at each move: move back into the first one.
        where = catalog_sql(catalog, "SELECT s.patient_id, s.id FROM photos p JOIN sessions s "
                            "ON s.id = p.session_id LIMIT 1")[0]
        other = pats[1] if where[0] == pats[0][0] else pats[0]
        plain = [plain_move(catalog, ids, where[1], other[0], other[1], where[0])]
        plain.append(plain_move(catalog, ids, other[1], where[0], where[1], other[0]))
        med = statistics.median(times)
        ref = statistics.median(plain)
        print("photo_move: %d photos, %d moves: median %.1f ms (min %.1f, max %.1f) under the "
              "catalogue lock; plain renames %.1f ms; ratio %.2f"
              % (count, runs, med * 1e3, min(times) * 1e3, max(times) * 1e3, ref * 1e3,
                 med / ref if ref else float("nan")))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
