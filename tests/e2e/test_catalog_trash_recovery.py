"""Trash, purge, erasure, recovery of originals and the RAW hash backfill, driven through the
real program's bridge. Rows are written straight into catalog.db with sqlite3 while the program
holds it open (WAL lets both connections work)."""
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from zelvio_client import App, CommandError


def write(path, data=b"data"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Catalogue:
    """One catalogue folder and short-lived sqlite3 connections to its database."""

    def __init__(self, root):
        self.root = root
        self.db_path = os.path.join(root, "catalog.db")

    def _connect(self):
        con = sqlite3.connect(self.db_path, timeout=10)
        con.execute("PRAGMA foreign_keys = ON")
        return con

    def sql(self, script, params=None):
        """A script of statements, or one statement with its parameters; answers its rows."""
        con = self._connect()
        try:
            if params is None:
                con.executescript(script)
                rows = []
            else:
                rows = con.execute(script, params).fetchall()
            con.commit()
            return rows
        finally:
            con.close()

    def value(self, query, params=()):
        return self.sql(query, params)[0][0]

    def file(self, rel, data=b"data"):
        path = os.path.join(self.root, rel)
        write(path, data)
        return path


class TrashRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.bridge = cls.app.bridge
        cls.work = os.path.join(cls.app.root, "work")
        cls.sentinel = os.path.join(cls.work, "outside", "sentinel.cr2")
        write(cls.sentinel, b"precious")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def create(self, name):
        root = os.path.join(self.work, name)
        self.bridge.call("catalog_create", {"params": {"path": root}})
        return Catalogue(root)

    def test_trash_restore_purge_and_hostile_rows(self):
        cat = self.create("trash")
        sdir = "media/patients/p1/sessions/s1/"
        cat.sql("""
            INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Martin', 'Anne');
            INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', NULL), ('s2', 'p1', 'B');
            INSERT INTO photos (id, session_id, raw_path, proxy_path) VALUES
              ('ph1', 's1', '%(d)sraw/1.cr2', '%(d)sproxy/1.jpg'),
              ('ph2', 's1', '%(d)sraw/2.cr2', '../outside/sentinel.cr2'),
              ('evil1', 's2', '../outside/sentinel.cr2', '%(s)s'),
              ('evil2', 's2', '%(s)s', 'media/../../outside/sentinel.cr2');
            UPDATE photos SET deleted_at = datetime('now'), deleted_root = id WHERE id LIKE 'evil%%';
            UPDATE photos SET deleted_at = datetime('now'), deleted_root = 's1' WHERE deleted_at IS NULL;
            UPDATE sessions SET deleted_at = datetime('now'), deleted_root = 's1' WHERE id = 's1';
        """ % {"d": sdir, "s": self.sentinel})
        for f in ("raw/1.cr2", "proxy/1.jpg", "raw/2.cr2"):
            cat.file(sdir + f)

        entries = self.bridge.call("trash_list")
        kinds = sorted((e["kind"], e["id"]) for e in entries)
        self.assertEqual(kinds, [("photo", "evil1"), ("photo", "evil2"), ("session", "s1")])
        session = next(e for e in entries if e["kind"] == "session")
        self.assertEqual((session["label"], session["photoCount"], session["patientLabel"]),
                         ("Séance", 2, "Martin Anne"))

        with self.assertRaises(CommandError) as e:
            self.bridge.call("trash_restore", {})
        self.assertIn("command trash_restore missing required key rootId", str(e.exception))
        self.assertIsNone(self.bridge.call("trash_restore", {"rootId": "s1"}))
        self.assertEqual(cat.value("SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL"), 2)
        self.app.wait_log("Corbeille : geste s1 restauré")

        cat.sql("""UPDATE photos SET deleted_at = datetime('now'), deleted_root = 's1'
                     WHERE deleted_at IS NULL;
                   UPDATE sessions SET deleted_at = datetime('now'), deleted_root = 's1'
                     WHERE id = 's1';""")
        self.assertIsNone(self.bridge.call("trash_purge", {"rootId": "s1"}))
        self.assertEqual(cat.value("SELECT COUNT(*) FROM photos WHERE session_id = 's1'"), 0)
        self.assertFalse(os.path.exists(os.path.join(cat.root, sdir)))
        self.assertEqual(cat.value("SELECT COUNT(*) FROM sync_tombstones WHERE record_id IN "
                                   "('s1', 'ph1', 'ph2')"), 3)
        self.assertIsNone(self.bridge.call("trash_purge", {"rootId": "evil1"}))
        self.assertEqual(self.bridge.call("trash_empty"), 1)
        self.assertEqual(cat.value("SELECT COUNT(*) FROM photos"), 0)
        self.assertEqual(read(self.sentinel), b"precious")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("trash_purge", {"rootId": "s1"})
        self.assertEqual(str(e.exception), "Geste introuvable dans la corbeille")
        self.assertEqual(self.bridge.call("trash_empty"), 0)

    def test_automatic_purge_at_opening(self):
        cat = self.create("auto")
        cat.sql("""
            INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'A', 'B');
            INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');
            INSERT INTO photos (id, session_id, raw_path) VALUES
              ('old', 's1', 'media/old.cr2'), ('young', 's1', 'media/young.cr2');
            UPDATE photos SET deleted_root = id, deleted_at = datetime('now', '-31 days')
              WHERE id = 'old';
            UPDATE photos SET deleted_root = id, deleted_at = datetime('now', '-29 days')
              WHERE id = 'young';
            INSERT INTO sync_tombstones (table_name, record_id, deleted_at) VALUES
              ('photos', 'gone46', datetime('now', '-46 days')),
              ('photos', 'kept44', datetime('now', '-44 days'));
        """)
        old = cat.file("media/old.cr2")
        self.assertTrue(self.bridge.call("catalog_open", {"path": cat.root}))
        deadline = time.time() + 20
        while cat.value("SELECT COUNT(*) FROM photos WHERE id = 'old'") and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(cat.value("SELECT COUNT(*) FROM photos WHERE id = 'old'"), 0)
        self.assertFalse(os.path.exists(old))
        self.assertEqual(cat.value("SELECT COUNT(*) FROM photos WHERE id = 'young'"), 1)
        self.assertEqual(cat.value("SELECT group_concat(record_id) FROM (SELECT record_id FROM "
                                   "sync_tombstones ORDER BY record_id)"), "kept44,old")

    def test_immediate_erasure(self):
        cat = self.create("erase")
        cat.sql("""
            INSERT INTO patients (id, nom, prenom) VALUES ('pa', 'Efface', 'Moi'), ('pb', 'Garde', 'Moi');
            INSERT INTO sessions (id, patient_id) VALUES ('sa', 'pa'), ('sb', 'pb');
            INSERT INTO photos (id, session_id, raw_path, raw_content_hash) VALUES
              ('a1', 'sa', 'media/patients/pa/sessions/sa/raw/a1.cr2', 'hash-a'),
              ('a2', 'sa', 'media/shared/s.cr2', 'hash-shared'),
              ('b1', 'sb', 'media/shared/s.cr2', 'hash-shared');
        """)
        own = cat.file("media/patients/pa/sessions/sa/raw/a1.cr2")
        shared = cat.file("media/shared/s.cr2")
        self.assertGreater(cat.value("SELECT COUNT(*) FROM sync_queue WHERE record_id IN "
                                     "('pa', 'sa', 'a1', 'a2')"), 0)
        self.assertEqual(self.bridge.call("patient_erase_immediate", {"patientId": "pa"}), 1)
        self.assertEqual(cat.sql("SELECT hash FROM pending_media_erasures", ()), [("hash-a",)])
        for q in ("SELECT COUNT(*) FROM patients WHERE id = 'pa'",
                  "SELECT COUNT(*) FROM sessions WHERE id = 'sa'",
                  "SELECT COUNT(*) FROM photos WHERE id IN ('a1', 'a2')",
                  "SELECT COUNT(*) FROM sync_queue WHERE record_id IN ('pa', 'sa', 'a1', 'a2')"):
            self.assertEqual(cat.value(q), 0, q)
        self.assertFalse(os.path.exists(own))
        self.assertFalse(os.path.exists(os.path.join(cat.root, "media/patients/pa")))
        self.assertTrue(os.path.exists(shared))
        self.app.wait_log("Effacement immédiat (Art. 17) : patient pa — 1 média(s) en file "
                          "d'effacement serveur")
        self.assertEqual(self.bridge.call("patient_erase_immediate", {"patientId": "nobody"}), 0)

    def test_recovery_of_originals(self):
        cat = self.create("recover")
        rows = [("r%d" % i, "media/raw/%d.cr2" % i, name) for i, name in enumerate(
            ["x.jpg", "x.jpg", "X.JPG", "y.jpg"] + ["f%d.cr2" % k for k in range(8)])]
        rows.append(("evil", "../outside/sentinel.cr2", "evil.cr2"))
        cat.sql("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Martin', 'Anne');"
                "INSERT INTO sessions (id, patient_id, captured_at) VALUES "
                "('s1', 'p1', '2024-03-15 10:00:00');")
        for k, (pid, raw, name) in enumerate(rows):
            # Distinct creation times: they order the photos of one session.
            cat.sql("INSERT INTO photos (id, session_id, raw_path, original_filename, created_at) "
                    "VALUES (?, 's1', ?, ?, ?)", (pid, raw, name, "2024-03-15 10:00:%02d" % k))
            if pid != "evil":
                cat.file(raw, pid.encode())
        dest = os.path.join(self.work, "recovered")
        folder = os.path.join(dest, "Anne Martin", "15-03-2024")
        write(os.path.join(folder, "x.jpg"), b"r0")          # the same photo: skipped
        write(os.path.join(folder, "y.jpg"), b"someone else")  # another one: kept

        with self.assertRaises(CommandError) as e:
            self.bridge.call("catalog_recover_originals", {"destDir": "   "})
        self.assertEqual(str(e.exception), "Dossier de destination manquant")
        first = len(self.bridge.all_events)
        report = self.bridge.call("catalog_recover_originals", {"destDir": dest})
        self.assertEqual(list(report), ["total", "copied", "skipped", "missing", "failed", "dest"])
        self.assertEqual(report, {"total": 13, "copied": 11, "skipped": 1, "missing": 1,
                                  "failed": 0, "dest": dest})
        progress = [m["payload"] for m in self.bridge.all_events[first:]
                    if m["event"] == "recover-photos-progress"]
        self.assertEqual(progress, [{"done": 1, "total": 13}, {"done": 11, "total": 13},
                                    {"done": 13, "total": 13}])
        names = sorted(os.listdir(folder))
        for want in ("x.jpg", "x (2).jpg", "X (3).JPG", "y.jpg", "y (2).jpg"):
            self.assertIn(want, names)
        self.assertEqual(read(os.path.join(folder, "x (2).jpg")), b"r1")
        self.assertEqual(read(os.path.join(folder, "y.jpg")), b"someone else")
        self.assertEqual(read(os.path.join(folder, "y (2).jpg")), b"r3")
        self.assertNotIn("evil.cr2", names)
        again = self.bridge.call("catalog_recover_originals", {"destDir": dest})
        self.assertEqual((again["copied"], again["skipped"]), (0, 12))

    def test_backfill_events(self):
        cat = self.create("backfill")
        cat.sql("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'A', 'B');"
                "INSERT INTO sessions (id, patient_id) VALUES ('s1', 'p1');")
        for i in range(30):
            cat.sql("INSERT INTO photos (id, session_id, raw_path) VALUES (?, 's1', ?)",
                    ("ph%02d" % i, "media/raw/%d.cr2" % i))
            cat.file("media/raw/%d.cr2" % i, b"raw %d" % i)
        first = len(self.bridge.all_events)
        self.assertEqual(self.bridge.call("backfill_raw_hashes"), 30)
        events = [m["payload"] for m in self.bridge.all_events[first:]
                  if m["event"] == "raw-hash-backfill-progress"]
        self.assertEqual(events, [{"done": 25, "missing": 0, "total": 30},
                                  {"done": 30, "missing": 0, "total": 30}])
        stored = cat.value("SELECT raw_content_hash FROM photos WHERE id = 'ph07'")
        if shutil.which("b3sum"):
            out = subprocess.run(["b3sum", "--no-names", os.path.join(cat.root, "media/raw/7.cr2")],
                                 capture_output=True, text=True, check=True).stdout.strip()
            self.assertEqual(stored, out)
        self.assertEqual(self.bridge.call("backfill_raw_hashes"), 0)

        # The opening runs it too, in the background.
        cat.sql("UPDATE photos SET raw_content_hash = NULL WHERE id < 'ph05'")
        self.assertTrue(self.bridge.call("catalog_open", {"path": cat.root}))
        self.assertEqual(self.bridge.wait_event("raw-hash-backfill-progress", timeout=20,
                                                pred=lambda p: p["total"] == 5),
                         {"done": 5, "missing": 0, "total": 5})
        self.app.wait_log("[catalog_open] backfill raw_content_hash: 5 RAW hashés")


class PurgeCrashTest(unittest.TestCase):
    def test_kill_during_purge_leaves_a_sound_catalogue(self):
        n = 6000
        base = tempfile.mkdtemp(prefix="zelvio-e2e-crash-")
        root = os.path.join(base, "crash")
        with App() as app:
            app.bridge.call("catalog_create", {"params": {"path": root}})
            cat = Catalogue(root)
            sdir = "media/patients/p/sessions/s/"
            cat.sql("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'A', 'B');"
                    "INSERT INTO sessions (id, patient_id, deleted_at, deleted_root) "
                    "VALUES ('s', 'p', datetime('now'), 's');")
            con = sqlite3.connect(cat.db_path, timeout=10)
            con.executemany(
                "INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
                "deleted_at, deleted_root) VALUES (?, 's', ?, ?, ?, datetime('now'), 's')",
                [("ph%05d" % i, sdir + "raw/%d.cr2" % i, sdir + "proxy/%d.jpg" % i,
                  sdir + "thumbs/%d.jpg" % i) for i in range(n)])
            con.commit()
            con.close()
            for i in range(n):
                for f in ("raw/%d.cr2", "proxy/%d.jpg", "thumbs/%d.jpg"):
                    cat.file(sdir + f % i)
            first = os.path.join(root, sdir, "raw/0.cr2")
            app.bridge.send({"cmd": "trash_purge", "args": {"rootId": "s"}})
            deadline = time.time() + 60
            while os.path.exists(first) and time.time() < deadline:
                pass
            app.proc.send_signal(signal.SIGKILL)
            app.proc.wait()
            left = sum(len(files) for _, _, files in os.walk(os.path.join(root, sdir)))
            self.assertGreater(left, 0, "the purge ended before the kill")

            con = sqlite3.connect(cat.db_path)
            self.assertEqual(con.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            # The rows went first, in one transaction: no photo row lost its files.
            self.assertEqual(con.execute("SELECT COUNT(*) FROM photos").fetchone()[0], 0)
            self.assertEqual(con.execute("SELECT COUNT(*) FROM sessions").fetchone()[0], 0)
            con.close()
            app.bridge.close()
            app.bridge = None

        with App() as again:
            self.assertTrue(again.bridge.call("catalog_open", {"path": root}))
            self.assertEqual(again.bridge.call("trash_list", timeout=180), [])
            # The opening's background task finishes the killed purge's removals.
            deadline = time.time() + 180
            while time.time() < deadline and any(
                    n.startswith("pending-removals-") for n in os.listdir(root)):
                time.sleep(0.1)
            left = sum(len(files) for _, _, files in os.walk(os.path.join(root, sdir)))
            self.assertEqual(left, 0)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
