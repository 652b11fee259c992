"""The gallery over the real program's bridge: median and 95th-percentile latency of gallery_search
and gallery_get_filter_stats on a catalogue of 2,000 patients, 20,000 sessions and 200,000 photos
with labels, hashtags, tags and classes (a hundredth of it with --smoke), generated directly with
SQLite; then the query plans of the statements the searches ran."""
import argparse
import os
import re
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from gallery_fixture import generate, page_select_list  # noqa: E402
from zelvio_client import App  # noqa: E402

def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=20, help="timed calls per case")
    args = ap.parse_args()
    patients = 20 if args.smoke else 2000
    runs = 3 if args.smoke else args.runs
    root = tempfile.mkdtemp(prefix="zelvio-bench-gallery-")
    try:
        app = App(root=os.path.join(root, "app"), exe=args.exe)
        try:
            catalog = os.path.join(root, "Catalogue")
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            start = time.perf_counter()
            generate(os.path.join(catalog, "catalog.db"), patients)
            print("generated %d patients, %d sessions, %d photos in %.1f s"
                  % (patients, patients * 10, patients * 100, time.perf_counter() - start))
            app.bridge.call("catalog_open", {"path": catalog})
            total = patients * 100
            cases = [
                ("gallery_search: no filter, first page", "gallery_search", {"params": {}}),
                ("gallery_search: no filter, offset %d" % (total // 2), "gallery_search",
                 {"params": {"offset": total // 2}}),
                ("gallery_search: searchText", "gallery_search",
                 {"params": {"searchText": "dubois1"}}),
                ("gallery_search: hashtagIds (2)", "gallery_search",
                 {"params": {"hashtagIds": ["ht_03", "ht_08"]}}),
                ("gallery_search: classIds", "gallery_search", {"params": {"classIds": ["c2"]}}),
                ("gallery_search: tagCodes", "gallery_search",
                 {"params": {"tagCodes": ["arch.upper", "extraoral.smile"]}}),
                ("gallery_search: sortBy patient", "gallery_search",
                 {"params": {"sortBy": "patient", "sortOrder": "asc"}}),
                ("gallery_get_filter_stats: all patients", "gallery_get_filter_stats", {}),
                ("gallery_get_filter_stats: one patient", "gallery_get_filter_stats",
                 {"patientId": "pat00042" if not args.smoke else "pat00004"}),
            ]
            print("%-48s %10s %10s %8s" % ("call", "median ms", "p95 ms", "photos"))
            for name, cmd, call_args in cases:
                for _ in range(2):
                    app.bridge.call(cmd, call_args)
                times = []
                for _ in range(runs):
                    t = time.perf_counter()
                    answer = app.bridge.call(cmd, call_args)
                    times.append((time.perf_counter() - t) * 1000)
                count = answer.get("totalCount", answer.get("totalPhotos"))
                print("%-48s %10.1f %10.1f %8d" % (name, statistics.median(times),
                                                   percentile(times, 0.95), count))
            # The plans of the statements the searches ran, from the program's log lines (the
            # log may have rotated into older files).
            log = ""
            for name in sorted(os.listdir(app.log_dir)):
                with open(os.path.join(app.log_dir, name), encoding="utf-8", errors="replace") as f:
                    log += f.read()
            wheres = []
            for m in re.finditer(r"\[gallery_search\] WHERE clause: (.*)", log):
                if m.group(1) not in wheres:
                    wheres.append(m.group(1))
            db = sqlite3.connect(os.path.join(catalog, "catalog.db"))
            select = page_select_list()
            for where in wheres:
                print("\n-- WHERE %s" % where)
                for kind, sql in (
                        ("count", "SELECT COUNT(*) FROM photos p INNER JOIN sessions s "
                                  "ON p.session_id = s.id INNER JOIN patients pat ON "
                                  "s.patient_id = pat.id WHERE " + where),
                        ("page", "SELECT " + select + " FROM photos p INNER JOIN "
                                 "sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
                                 "s.patient_id = pat.id LEFT JOIN custom_labels cl ON "
                                 "p.label_id = cl.id LEFT JOIN shooting_scenario_steps st ON "
                                 "st.id = p.scenario_step_id WHERE " + where +
                                 " ORDER BY captured_at DESC, p.id ASC LIMIT ? OFFSET ?")):
                    print("   %s:" % kind)
                    for row in db.execute("EXPLAIN QUERY PLAN " + sql, (None,) * sql.count("?")):
                        print("     " + row[3])
            db.close()
        finally:
            app.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
