"""Shared pieces of the gallery tests: the sqlite3 command-line tool as the outside writer and
reader, and calls whose arguments are written as raw JSON text."""
import json
import os
import re
import sqlite3
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))

# The keys of the gallery's search record, in their written order.
PARAM_KEYS = ["searchText", "patientIds", "dateFrom", "dateTo", "capturedDay", "tagCodes",
              "pickStatus", "minRating", "maxRating", "ratings", "colorLabels", "labelIds",
              "hashtagIds", "specialtyIds", "classIds", "photoIds", "limit", "offset", "sortBy",
              "sortOrder", "excludeDemo"]


def sqlite_cli(db_path, script):
    """Runs a script with the sqlite3 program beside the running application; gives its output
    lines split on '|'."""
    out = subprocess.run(["sqlite3", "-batch", "-cmd", ".timeout 10000", db_path],
                         input=script, capture_output=True, text=True, check=True)
    if out.stderr.strip():
        raise AssertionError("sqlite3: " + out.stderr)
    # Only "\n" ends a row: a stored text may hold other line-breaking characters.
    if not out.stdout:
        return []
    return [line.split("|") for line in out.stdout.removesuffix("\n").split("\n")]


def q(text):
    """A text as an SQL literal."""
    return "'" + text.replace("'", "''") + "'"


def call_json_text(bridge, cmd, args_text):
    """One call whose arguments are the given JSON text, unchanged (numbers such as 1e2 or 20.0
    keep their written form); gives the whole answer."""
    with bridge._lock:
        bridge._next += 1
        call_id = bridge._next
        line = '{"id":%d,"cmd":%s,"args":%s}\n' % (call_id, json.dumps(cmd), args_text)
        bridge.sock.sendall(line.encode())
    return bridge.wait(call_id)


def cache_thumbnails_dir(app):
    return os.path.join(app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")


NAMES = ["Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand",
         "Leroy", "Moreau", "Simon", "Laurent", "Lefebvre", "Michel", "Garcia", "David"]
FIRST = ["Jean", "Marie", "Léa", "Hugo", "Emma", "Louis", "Chloé", "Lucas", "Inès", "Jules"]


def generate(db_path, patients, photos_per_session=10):
    """Patients, 10 sessions each, photos_per_session photos per session, written in one
    transaction straight into a catalogue made by the program: labels, hashtags, tags, classes,
    specialities, demo patients, boards sessions, photos in the trash and values left null."""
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
            "created_at, deleted_at, notes, raw_content_hash) "
            "SELECT printf('pho%07d', i), printf('ses%06d', i / ?), "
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
            "CASE WHEN i % 11 = 0 THEN 'à revoir' END, printf('%064x', i) FROM n",
            (patients * 10 * photos_per_session, photos_per_session))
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
    with open(os.path.join(HERE, "..", "..", "src", "catalog", "gallery", "gallery_photo.cpp"),
              encoding="utf-8") as f:
        text = f.read()
    body = text.split("kGalleryPhotoColumns =", 1)[1].split(";", 1)[0]
    return "".join(bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
                   for s in re.findall(r'"((?:[^"\\]|\\.)*)"', body))
