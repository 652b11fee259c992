"""Opening, creating, owning, counting and copying a catalogue through the real program."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import tempfile
import time
import unittest

from zelvio_client import App, CommandError


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def connect(db_path):
    return sqlite3.connect(db_path, timeout=10, isolation_level=None)


def fill(db_path):
    """Rows of every kind the statistics count, one of them in the trash."""
    with connect(db_path) as c:
        c.executescript("""
            INSERT INTO patients (id, nom, prenom, sync_status) VALUES
              ('p1', 'Durand', 'Léa', 'synced'), ('p2', 'Martin', 'Paul', 'synced');
            UPDATE patients SET deleted_at = datetime('now'), deleted_root = 'p2' WHERE id = 'p2';
            INSERT INTO sessions (id, patient_id, sync_status) VALUES ('s1', 'p1', 'synced');
            INSERT INTO photos (id, session_id, raw_path, sync_status) VALUES
              ('f1', 's1', 'media/patients/p1/sessions/s1/raw/a.cr2', 'synced'),
              ('f2', 's1', 'media/patients/p1/sessions/s1/raw/b.cr2', 'synced');
            INSERT INTO photos (id, session_id, sync_status, created_at) VALUES
              ('f3', 's1', 'synced', datetime('now', '-10 days'));
            INSERT INTO sync_queue (id, table_name, record_id, action, attempts, max_attempts)
              VALUES ('q1', 'photos', 'f1', 'update', 0, 5), ('q2', 'photos', 'f2', 'update', 5, 5);
        """)


def table_rows(db_path, table):
    with connect(db_path) as c:
        return c.execute("SELECT * FROM %s ORDER BY id" % table).fetchall()


class CatalogLifeCycleTest(unittest.TestCase):
    def setUp(self):
        self.app = App()
        self.bridge = self.app.bridge

    def tearDown(self):
        self.app.stop()

    def test_create_open_check_claim_and_stats(self):
        b = self.bridge
        self.assertIs(b.call("catalog_is_open"), False)
        with self.assertRaises(CommandError) as e:
            b.call("catalog_get_stats")
        self.assertEqual(str(e.exception), "Catalogue non ouvert")

        default = os.path.join(self.app.home, "Pictures", "Zelvio")
        self.assertEqual(b.call("catalog_check"),
                         {"exists": False, "path": default, "isValid": False})
        self.assertEqual(b.call("catalog_get_default_path", {"label": "Cabinet Nord"}), default)

        db = b.call("catalog_create", {"params": {"path": default, "practitioner_id": "dr-1"}})
        self.assertEqual(db, os.path.join(default, "catalog.db"))
        self.assertIs(b.call("catalog_is_open"), True)
        for sub in ("media", "upload"):
            self.assertTrue(os.path.isdir(os.path.join(default, sub)), sub)
        self.assertEqual(b.call("catalog_check"),
                         {"exists": True, "path": default, "isValid": True})
        self.assertEqual(b.call("catalog_get_default_path", {"label": "Cabinet Nord"}),
                         os.path.join(self.app.home, "Pictures", "Zelvio - Cabinet Nord"))

        # The record as another program reads it.
        with connect(db) as c:
            config = json.loads(c.execute(
                "SELECT value FROM catalog_meta WHERE key = 'config'").fetchone()[0])
            self.assertEqual(c.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertEqual(list(config), ["root_path", "db_path", "media_path", "upload_path",
                                        "practitioner_id", "created_at", "last_sync_at"])
        self.assertEqual(config["practitioner_id"], "dr-1")
        self.assertIsNone(config["last_sync_at"])
        self.assertTrue(config["created_at"].endswith("Z"))

        # Ownership: creation refuses the folder, the claim refuses another practitioner.
        with self.assertRaises(CommandError) as e:
            b.call("catalog_create", {"params": {"path": default, "practitioner_id": "dr-1"}})
        self.assertEqual(str(e.exception), "Ce dossier contient déjà VOTRE catalogue. "
                         "Ouvrez-le au lieu d'en créer un nouveau.")
        self.assertEqual(b.call("catalog_owner", {"path": default}), "dr-1")
        with self.assertRaises(CommandError) as e:
            b.call("catalog_claim_owner", {"path": default, "practitionerId": " dr-2 "})
        self.assertEqual(str(e.exception), "catalogue déjà rattaché au praticien dr-1")
        other = os.path.join(self.app.root, "second")
        b.call("catalog_create", {"params": {"path": other}})
        self.assertIsNone(b.call("catalog_owner", {"path": other}))
        self.assertIsNone(b.call("catalog_claim_owner",
                                 {"path": other, "practitionerId": " dr-2 "}))
        self.assertEqual(b.call("catalog_owner", {"path": other}), "dr-2")
        self.app.wait_log("[zelvio_lib::catalog::database][INFO] [Catalog] catalogue rattaché "
                          "au praticien dr-2")

        # Opening: a failed opening leaves the open catalogue in place.
        self.assertIs(b.call("catalog_open", {"path": default}), True)
        with self.assertRaises(CommandError) as e:
            b.call("catalog_open", {"path": os.path.join(self.app.root, "nowhere")})
        self.assertEqual(str(e.exception), "Erreur ouverture catalogue: Query returned no rows")
        self.assertFalse(os.path.exists(os.path.join(self.app.root, "nowhere")))
        self.assertIs(b.call("catalog_is_open"), True)

        fill(db)
        self.assertEqual(b.call("catalog_get_stats"), {
            "patientsCount": 2, "sessionsCount": 1, "photosCount": 3, "pendingSyncCount": 1,
            "totalSizeBytes": 0, "lastSyncAt": None})
        self.assertEqual(b.call("catalog_get_photos_count_last_days", {"days": 7}), 2)
        self.assertEqual(b.call("catalog_get_photos_count_last_days", {"days": 30}), 3)
        self.assertEqual(b.call("catalog_get_photos_count_last_days", {"days": -3}), 0)
        with self.assertRaises(CommandError) as e:
            b.call("catalog_get_photos_count_last_days", {"days": "7"})
        self.assertTrue(str(e.exception).startswith(
            "invalid args `days` for command `catalog_get_photos_count_last_days`: "))
        out = self.app.stdout()
        self.assertIn("[CatalogStats] Catalogue: %s\n" % db, out)
        self.assertIn("[CatalogStats] Patients: 2, Sessions: 1, Photos: 3\n", out)
        self.assertIn("[CatalogStats] Photos derniers 7 jours: 2\n", out)

        # Each opening starts the RAW hash backfill and the automatic purge of the trash.
        with connect(db) as c:
            c.execute("INSERT INTO photos (id, session_id, sync_status, deleted_at, deleted_root) "
                      "VALUES ('old', 's1', 'synced', datetime('now', '-40 days'), 'old')")
        self.assertIs(b.call("catalog_open", {"path": default}), True)
        self.app.wait_log("[backfill_raw_hashes] 2 RAW à hasher")
        deadline = time.time() + 10
        while table_rows(db, "photos")[-1][0] == "old" and time.time() < deadline:
            time.sleep(0.05)
        self.assertNotIn("old", [r[0] for r in table_rows(db, "photos")])

    def test_foreign_database_is_refused_and_left_unchanged(self):
        folder = os.path.join(self.app.root, "foreign")
        os.makedirs(folder)
        db = os.path.join(folder, "catalog.db")
        with connect(db) as c:
            c.executescript("CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x');")
        before = digest(db)
        with self.assertRaises(CommandError) as e:
            self.bridge.call("catalog_open", {"path": folder})
        self.assertEqual(str(e.exception), "Erreur ouverture catalogue: ce fichier catalog.db "
                         "n'est pas un catalogue Zelvio (il n'a pas été modifié)")
        self.assertEqual(digest(db), before)
        self.assertEqual(sorted(os.listdir(folder)), ["catalog.db"])
        self.assertIs(self.bridge.call("catalog_is_open"), False)


class CatalogCopyTest(unittest.TestCase):
    def setUp(self):
        self.app = App()
        self.bridge = self.app.bridge
        self.source = os.path.join(self.app.root, "source")
        self.db = self.bridge.call("catalog_create",
                                   {"params": {"path": self.source, "practitioner_id": "dr-1"}})
        fill(self.db)
        self.media = {
            "media/patients/p1/sessions/s1/raw/a.cr2": os.urandom(300000),
            "media/patients/p1/sessions/s1/raw/b.cr2": os.urandom(200000),
            "media/patients/p1/profil/profile.jpg": b"jpeg",
            "upload/en_attente.jpg": b"",
        }
        for rel, data in self.media.items():
            write(os.path.join(self.source, rel), data)

    def tearDown(self):
        self.app.stop()

    def test_copy_switches_to_a_copy_with_the_same_rows(self):
        dest = os.path.join(self.app.root, "l'autre disque", "Zelvio")
        self.assertIsNone(self.bridge.call("catalog_copy_to", {"destPath": dest}, timeout=120))
        final = self.bridge.wait_event("catalog_copy_progress",
                                       pred=lambda p: p["percentage"] == 100 and p["totalBytes"] == 0)
        self.assertEqual(final, {"copiedBytes": 0, "totalBytes": 0, "currentFile": "",
                                 "percentage": 100})
        files = [e["payload"] for e in self.bridge.all_events
                 if e["event"] == "catalog_copy_progress" and e["payload"]["totalBytes"]]
        self.assertEqual(len(files), len(self.media))
        self.assertEqual(max(p["copiedBytes"] for p in files),
                         sum(len(d) for d in self.media.values()))

        copy_db = os.path.join(dest, "catalog.db")
        for table in ("patients", "sessions", "photos", "sync_queue"):
            self.assertEqual(table_rows(copy_db, table), table_rows(self.db, table), table)
        with connect(copy_db) as c:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            config = json.loads(c.execute(
                "SELECT value FROM catalog_meta WHERE key = 'config'").fetchone()[0])
        self.assertEqual(config["root_path"], dest)
        self.assertEqual(config["db_path"], copy_db)
        self.assertIsNone(config["practitioner_id"])
        for rel in self.media:
            self.assertEqual(digest(os.path.join(dest, rel)), digest(os.path.join(self.source, rel)))
        # The open catalogue is now the copy.
        self.bridge.call("catalog_get_stats")
        self.assertIn("[CatalogStats] Catalogue: %s\n" % copy_db, self.app.stdout())
        log = self.app.log_text()
        self.assertIn("[zelvio_lib::catalog::commands][INFO] [catalog_copy_to] DB copiée via "
                      "VACUUM INTO → %s" % copy_db, log)
        self.assertIn("[catalog_copy_to] Catalogue actif basculé sur la destination: " + dest, log)

    def test_backup_and_refused_destinations(self):
        backup = os.path.join(self.app.root, "sauvegarde")
        self.assertIsNone(self.bridge.call(
            "catalog_copy_to", {"destPath": backup, "switchToDestination": False}, timeout=120))
        self.bridge.call("catalog_get_stats")
        self.assertTrue(self.app.stdout().rstrip().splitlines()[-2].endswith(self.db))
        self.app.wait_log("[catalog_copy_to] Mode backup: catalogue actif inchangé (%s)"
                          % self.source)

        cases = [
            (self.source + "/", "Le dossier de destination est identique à la source."),
            (os.path.join(self.source, "media", "copie"),
             "Le dossier de destination ne peut pas se trouver dans le dossier du catalogue "
             "source."),
            ("copie", "Le dossier de destination doit être un chemin absolu."),
        ]
        for dest, message in cases:
            with self.assertRaises(CommandError) as e:
                self.bridge.call("catalog_copy_to", {"destPath": dest})
            self.assertEqual(str(e.exception), message)
        self.assertFalse(os.path.exists(os.path.join(self.source, "media", "copie")))
        with self.assertRaises(CommandError) as e:
            self.bridge.call("catalog_copy_to", {"destPath": backup})
        self.assertTrue(str(e.exception).startswith("Erreur VACUUM INTO catalog.db: "),
                        str(e.exception))


class CatalogCopyCrashTest(unittest.TestCase):
    def test_killed_in_the_middle_of_a_copy(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-copykill-")
        try:
            source = os.path.join(root, "source")
            app = App(root=root, env={"ZELVIO_TEST_COPY_FILE_DELAY_MS": "100"})
            try:
                db = app.bridge.call("catalog_create", {"params": {"path": source}})
                fill(db)
                for i in range(40):
                    write(os.path.join(source, "media", "patients", "p1", "sessions", "s1",
                                       "raw", "%02d.cr2" % i), os.urandom(256 * 1024))
                before = {t: table_rows(db, t) for t in ("patients", "sessions", "photos")}
                app.bridge.send({"cmd": "catalog_copy_to",
                                 "args": {"destPath": os.path.join(root, "copie")}})
                app.bridge.wait_event("catalog_copy_progress", timeout=30,
                                      pred=lambda p: p["copiedBytes"] > 1024 * 1024)
                app.proc.send_signal(signal.SIGKILL)
                app.proc.wait(10)
            finally:
                app.stop()
            # Killed half-way: the tree is there in part, and its database only under its
            # temporary name, so the folder does not open as a catalogue.
            self.assertFalse(os.path.exists(os.path.join(root, "copie", "catalog.db")))
            self.assertTrue(os.path.exists(os.path.join(root, "copie", "catalog.db.copie-en-cours")))
            copied = os.path.join(root, "copie", "media", "patients", "p1", "sessions", "s1", "raw")
            self.assertLess(len(os.listdir(copied)), 40)
            with connect(db) as c:
                self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            for table, rows in before.items():
                self.assertEqual(table_rows(db, table), rows, table)

            again = App(root=root)
            try:
                self.assertIs(again.bridge.call("catalog_open", {"path": source}), True)
                self.assertEqual(again.bridge.call("catalog_get_stats")["photosCount"], 3)
                # A retry to the same folder completes.
                again.bridge.call("catalog_copy_to", {"destPath": os.path.join(root, "copie")},
                                  timeout=60)
                self.assertEqual(len(os.listdir(copied)), 40)
                self.assertFalse(os.path.exists(os.path.join(root, "copie",
                                                             "catalog.db.copie-en-cours")))
                with connect(os.path.join(root, "copie", "catalog.db")) as c:
                    self.assertEqual(c.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            finally:
                again.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
