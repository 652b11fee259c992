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
from zelvio_client import App  # noqa: E402

NAMES = ["Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand",
         "Leroy", "Moreau", "Simon", "Laurent", "Lefebvre", "Michel", "Garcia", "David"]
FIRST = ["Jean", "Marie", "Léa", "Hugo", "Emma", "Louis", "Chloé", "Lucas", "Inès", "Jules"]


def generate(db_path, patients):
    """Patients, 10 sessions each, 10 photos per session, written in one transaction."""
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA foreign_keys = OFF")
    labels = [r[0] for r in db.execute("SELECT id FROM custom_labels")]
    tags = [r[0] for r in db.execute("SELECT id FROM tags ORDER BY code")]
    with db:
        db.execute("CREATE TEMP TABLE names(i INTEGER PRIMARY KEY, v TEXT)")
        db.executemany("INSERT INTO names VALUES (?, ?)", enumerate(NAMES))
        db.execute("CREATE TEMP TABLE firsts(i INTEGER PRIMARY KEY, v TEXT)")
        db.executemany("INSERT INTO firsts VALUES (?, ?)", enumerate(FIRST))
        db.execute("CREATE TEMP TABLE lbl(i INTEGER PRIMARY KEY, v TEXT)")
        db.executemany("INSERT INTO lbl VALUES (?, ?)", enumerate(labels))
        db.execute("CREATE TEMP TABLE tg(i INTEGER PRIMARY KEY, v TEXT)")
        db.executemany("INSERT INTO tg VALUES (?, ?)", enumerate(tags))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO patients (id, nom, prenom, is_demo) SELECT printf('pat%05d', i), "
            "(SELECT v FROM names WHERE names.i = n.i % 16) || printf('%d', n.i / 16), "
            "(SELECT v FROM firsts WHERE firsts.i = n.i % 10), n.i % 20 = 0 FROM n",
            (patients,))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO sessions (id, patient_id, title, captured_at, specialty_id, class_ids) "
            "SELECT printf('ses%06d', i), printf('pat%05d', i / 10), "
            "CASE WHEN i % 97 = 0 THEN 'Planches patient' ELSE 'Séance' END, "
            "datetime('2022-01-01', printf('+%d hours', i * 3)), printf('spec%d', i % 6), "
            "CASE i % 4 WHEN 0 THEN '[\"c1\"]' WHEN 1 THEN '[\"c2\",\"c3\"]' "
            "WHEN 2 THEN NULL ELSE '[]' END FROM n", (patients * 10,))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
            "cached_thumbnail_path, original_filename, width, height, original_width, "
            "original_height, rating, pick_status, color_label, label_id, captured_at_exif, "
            "created_at, deleted_at, notes) "
            "SELECT printf('pho%07d', i), printf('ses%06d', i / 10), "
            "printf('media/raw/%07d.jpg', i), printf('media/proxy/%07d.jpg', i), "
            "printf('media/thumbs/%07d.jpg', i), "
            "CASE WHEN i % 2 = 0 THEN printf('pho%07d_cached_1.jpg', i) END, "
            "printf('IMG_%07d.JPG', i), 2048, 1365, 6000, 4000, "
            "CASE WHEN i % 7 = 0 THEN NULL ELSE i % 6 END, "
            "CASE i % 3 WHEN 0 THEN 'pick' WHEN 1 THEN 'pending' ELSE 'reject' END, "
            "CASE i % 5 WHEN 0 THEN 'red' WHEN 1 THEN 'green' WHEN 2 THEN 'blue' ELSE NULL END,"
            " CASE WHEN i % 3 = 0 THEN (SELECT v FROM lbl WHERE lbl.i = n.i % 12) END, "
            "CASE WHEN i % 10 = 9 THEN NULL ELSE "
            "strftime('%Y-%m-%dT%H:%M:%S', '2022-01-01', printf('+%d minutes', i * 18)) END, "
            "datetime('2022-01-01', printf('+%d minutes', i * 18 + 5)), "
            "CASE WHEN i % 50 = 0 THEN datetime('now') END, "
            "CASE WHEN i % 11 = 0 THEN 'à revoir' END FROM n", (patients * 100,))
        db.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49) "
                   "INSERT INTO hashtags (id, label, usage_count) "
                   "SELECT printf('ht_%02d', i), printf('mot%02d', i), 0 FROM n")
        db.execute("INSERT INTO photo_hashtags (photo_id, hashtag_id) SELECT id, "
                   "printf('ht_%02d', CAST(substr(id, 4) AS INTEGER) % 50) FROM photos "
                   "WHERE CAST(substr(id, 4) AS INTEGER) % 4 = 0")
        db.execute("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) SELECT id, "
                   "printf('ht_%02d', (CAST(substr(id, 4) AS INTEGER) / 4 + 1) % 50) FROM photos"
                   " WHERE CAST(substr(id, 4) AS INTEGER) % 8 = 0")
        db.execute("INSERT INTO photo_tags (id, photo_id, tag_id, source) SELECT "
                   "lower(hex(randomblob(16))), id, (SELECT v FROM tg WHERE tg.i = "
                   "CAST(substr(id, 4) AS INTEGER) % 47), 'manual' FROM photos "
                   "WHERE CAST(substr(id, 4) AS INTEGER) % 5 = 0")
    db.close()


def page_select_list():
    """The gallery's select list, as the program holds it."""
    with open(os.path.join(HERE, "..", "src", "catalog", "gallery", "gallery_photo.cpp"),
              encoding="utf-8") as f:
        text = f.read()
    body = text.split("kGalleryPhotoColumns =", 1)[1].split(";", 1)[0]
    return "".join(bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
                   for s in re.findall(r'"((?:[^"\\]|\\.)*)"', body))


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
                        ("count", "SELECT COUNT(DISTINCT p.id) FROM photos p INNER JOIN sessions s "
                                  "ON p.session_id = s.id INNER JOIN patients pat ON "
                                  "s.patient_id = pat.id LEFT JOIN custom_labels cl ON "
                                  "p.label_id = cl.id WHERE " + where),
                        ("page", "SELECT DISTINCT " + select + " FROM photos p INNER JOIN "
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
