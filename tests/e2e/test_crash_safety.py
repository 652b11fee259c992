"""Kills at random moments and hostile input through the real program: a killed move or erasure
leaves every row with all its files and, after the next opening, no file of an erased photo
(a killed copy is the catalogue manager's test); a killed import leaves, once the catalogue is
opened again, no file without its row and no row without its files;
requests and settings files that used to stop the program are answered."""
import json
import os
import random
import shutil
import socket
import sqlite3
import tempfile
import threading
import time
import unittest

from PIL import Image

from zelvio_client import App, CommandError, catalog_sql, kill_during, put_photo, unnamed_media

PHOTOS = 40
KILLS = 10
# Each file step of a move or a purge waits this long, so that a kill lands inside one.
STEP_MS = 4


def integrity(catalog):
    db = sqlite3.connect(os.path.join(catalog, "catalog.db"))
    try:
        return (db.execute("PRAGMA integrity_check").fetchall(),
                db.execute("PRAGMA foreign_key_check").fetchall())
    finally:
        db.close()


def missing_files(catalog):
    """Stored paths of photo rows whose file is not there."""
    rows = catalog_sql(catalog, "SELECT raw_path, proxy_path, thumb_path FROM photos")
    return [p for row in rows for p in row
            if p and not os.path.isfile(os.path.join(catalog, p))]


class KilledOperations(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-crash-")
        self.catalog = os.path.join(self.root, "Catalogue")
        self.rng = random.Random(37)
        with self.start() as app:
            app.bridge.call("catalog_create", {"params": {"path": self.catalog}})

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, slow=False):
        env = {"ZELVIO_TEST_SLOW_FILE_STEP_MS": str(STEP_MS)} if slow else None
        return App(root=os.path.join(self.root, "app"), env=env)

    def open(self, app):
        app.bridge.call("catalog_open", {"path": self.catalog})

    def patient_with_photos(self, app, nom):
        pid = app.bridge.call("patient_create", {"params": {"nom": nom, "prenom": "Test"}})
        sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        for k in range(PHOTOS):
            put_photo(self.catalog, pid, sid, "%s-%02d" % (nom.lower(), k))
        return pid, sid

    def run_and_kill(self, cmd, args, duration, aim=None):
        """Starts the command in a slowed program and kills it at a random moment of it, or as
        soon as aim() holds."""
        app = self.start(slow=True)
        try:
            self.open(app)
            self.assertTrue(kill_during(app, cmd, args, self.rng.uniform(0.0, duration), aim),
                            "window never seen")
        finally:
            app.stop()

    def check_catalogue(self):
        self.assertEqual(integrity(self.catalog), ([("ok",)], []))
        self.assertEqual(missing_files(self.catalog), [])

    def test_killed_moves_leave_every_row_with_its_files(self):
        with self.start() as app:
            self.open(app)
            src, _ = self.patient_with_photos(app, "Source")
            dst = app.bridge.call("patient_create", {"params": {"nom": "Cible", "prenom": "T"}})
        ids = ["source-%02d" % k for k in range(PHOTOS)]
        # Three file steps and a removal step per photo.
        duration = PHOTOS * 6 * STEP_MS / 1000.0
        def owners():
            return catalog_sql(self.catalog, "SELECT COUNT(DISTINCT s.patient_id) FROM photos p "
                               "JOIN sessions s ON s.id = p.session_id")[0][0]

        split = rounds = 0
        # Random moments first; if none fell inside a move (a kill can miss under load), one is
        # aimed at a move half done.
        while rounds < KILLS or (not split and rounds < KILLS + 3):
            aim = (lambda: owners() == 2) if rounds >= KILLS else None
            rounds += 1
            # Back and forth, so that each kill meets photos in both folders.
            self.run_and_kill("photo_move_to_patient",
                              {"photoIds": ids, "targetPatientId": dst}, duration, aim)
            self.check_catalogue()
            split += owners() == 2
            src, dst = dst, src
        # The kills did land inside moves.
        self.assertGreater(split, 0)
        with self.start() as app:
            self.open(app)
            moved = app.bridge.call("photo_move_to_patient",
                                    {"photoIds": ids, "targetPatientId": dst})
            self.assertEqual(moved["movedCount"], PHOTOS)
        self.check_catalogue()

    def test_killed_erasures_leave_no_file_once_reopened(self):
        erased = []
        interrupted = k = 0

        def removing():
            return any(n.startswith("pending-removals-") for n in os.listdir(self.catalog))

        # Random moments first; if none fell inside the removals (a kill can miss under load),
        # one is aimed there.
        while k < KILLS or (not interrupted and k < KILLS + 3):
            with self.start() as app:
                self.open(app)
                pid, sid = self.patient_with_photos(app, "Efface%d" % k)
            folder = os.path.join(self.catalog, "media", "patients", pid)
            self.run_and_kill("patient_erase_immediate", {"patientId": pid},
                              PHOTOS * STEP_MS / 1000.0, removing if k >= KILLS else None)
            k += 1
            self.check_catalogue()
            erased.append((pid, folder))
            interrupted += removing()
        # The opening finishes what the kills left; it runs in the background.
        with self.start() as app:
            self.open(app)
            deadline = time.time() + 20
            while time.time() < deadline and any(
                    n.startswith("pending-removals-") for n in os.listdir(self.catalog)):
                time.sleep(0.05)
        self.assertGreater(interrupted, 0)
        self.check_catalogue()
        self.assertEqual([n for n in os.listdir(self.catalog) if n.startswith("pending-")], [])
        for pid, folder in erased:
            kept = catalog_sql(self.catalog, "SELECT COUNT(*) FROM patients WHERE id = ?", (pid,))
            if kept == [(0,)]:
                self.assertFalse(os.path.exists(folder), folder)
            else:
                # Killed before the commit: the patient and all its files are still there.
                n = catalog_sql(self.catalog, "SELECT COUNT(*) FROM photos WHERE session_id IN "
                                "(SELECT id FROM sessions WHERE patient_id = ?)", (pid,))
                self.assertEqual(n, [(PHOTOS,)])


class KilledImports(unittest.TestCase):
    """Imports of a folder killed at spread moments: the photos prepared ahead of their rows
    have their files on disk when the kill comes."""

    FILES = 48
    KILLS = 6
    # Each file the import writes waits this long, so that kills land between them.
    STEP_MS = 30

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-import-kill-")
        self.catalog = os.path.join(self.root, "Catalogue")
        self.inbox = os.path.join(self.root, "inbox")
        os.makedirs(self.inbox)
        self.rng = random.Random(59)
        # One noisy picture, some work to decode; bytes after its end make each file new.
        buf = os.path.join(self.root, "base.jpg")
        Image.frombytes("RGB", (1200, 900), random.Random(5).randbytes(1200 * 900 * 3)).save(
            buf, quality=90)
        with open(buf, "rb") as f:
            data = f.read()
        for k in range(self.FILES):
            with open(os.path.join(self.inbox, "IMG_%04d.JPG" % k), "wb") as f:
                f.write(data + b"%d" % k)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        return App(root=os.path.join(self.root, "app"),
                   env={"ZELVIO_TEST_SLOW_FILE_STEP_MS": str(self.STEP_MS)})

    def new_session(self, app, pid):
        return app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})

    def import_args(self, pid, sid):
        return {"paths": [self.inbox], "patientId": pid, "sessionId": sid}

    def leftovers(self):
        return ([n for n in os.listdir(self.catalog) if n.startswith("pending-")] +
                unnamed_media(self.catalog))

    def reopen(self):
        """A program with the catalogue open again, once the opening removed what the kill
        left (or 20 s went by)."""
        app = self.start()
        app.bridge.call("catalog_open", {"path": self.catalog})
        deadline = time.time() + 20
        while self.leftovers() and time.time() < deadline:
            time.sleep(0.05)
        return app

    def photos_of(self, sid):
        return catalog_sql(self.catalog, "SELECT COUNT(*) FROM photos WHERE session_id = ?",
                           (sid,))[0][0]

    def test_killed_imports_leave_no_file_without_its_row_once_reopened(self):
        with self.start() as app:
            app.bridge.call("catalog_create", {"params": {"path": self.catalog}})
            pid = app.bridge.call("patient_create", {"params": {"nom": "Import", "prenom": "K"}})
            # How long a whole import takes, so that the kills spread over all of it.
            began = time.time()
            sid = self.new_session(app, pid)
            app.bridge.call("ingest_import_files", self.import_args(pid, sid), timeout=300)
            duration = time.time() - began
        self.assertEqual(self.photos_of(sid), self.FILES)
        # Random moments first; a window they missed (a kill can, under load) is then aimed at:
        # files made ahead of their rows, then an import half filed.
        inside = orphaned = rounds = 0
        while rounds < self.KILLS or (not (inside and orphaned) and rounds < self.KILLS + 4):
            aim = None
            if rounds >= self.KILLS:
                aim = (lambda: unnamed_media(self.catalog)) if not orphaned else \
                    (lambda: 0 < self.photos_of(sid) < self.FILES)
            rounds += 1
            app = self.reopen()
            try:
                self.assertEqual(self.leftovers(), [])
                self.assertEqual(missing_files(self.catalog), [])
                sid = self.new_session(app, pid)
                self.assertTrue(kill_during(app, "ingest_import_files", self.import_args(pid, sid),
                                            self.rng.uniform(0.1, duration), aim),
                                "window never seen")
            finally:
                app.stop()
            self.assertEqual(integrity(self.catalog), ([("ok",)], []))
            # No row without its files, even before the opening.
            self.assertEqual(missing_files(self.catalog), [])
            inside += 0 < self.photos_of(sid) < self.FILES
            orphaned += bool(unnamed_media(self.catalog))
        # The same import run again to its end files every photo once and leaves nothing beside.
        with self.reopen() as app:
            self.assertEqual(self.leftovers(), [])
            before = self.photos_of(sid)
            photos = app.bridge.call("ingest_import_files", self.import_args(pid, sid),
                                     timeout=300)
        self.assertEqual(len(photos), self.FILES - before)
        self.assertEqual(self.photos_of(sid), self.FILES)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(missing_files(self.catalog), [])
        # The kills did land inside imports, with files made ahead of their rows.
        self.assertGreater(inside, 0)
        self.assertGreater(orphaned, 0)
        print("imports: %d kills, %d inside the import, %d left files without rows before the "
              "opening" % (rounds, inside, orphaned))


class HostileInput(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-hostile-")
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, **kw):
        self.app = App(root=os.path.join(self.root, "app"), **kw)
        return self.app

    def raw_line(self, line, timeout=20):
        """One line on a connection of its own, and the answer line."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.app.socket_path)
        try:
            s.sendall(line + b"\n")
            buf = b""
            while True:
                while b"\n" not in buf:
                    data = s.recv(65536)
                    if not data:
                        raise AssertionError("connection closed without an answer")
                    buf += data
                line, buf = buf.split(b"\n", 1)
                msg = json.loads(line)
                if "event" not in msg:  # events go to every client
                    return msg
        finally:
            s.close()

    def test_requests_that_used_to_stop_the_program(self):
        app = self.start()
        deep = b"[" * 100000 + b"]" * 100000
        cases = [
            (b'{"id":1,"cmd":"get_ui_settings","args":' + deep + b"}", 1),
            (b'{"id":' + deep + b',"cmd":"get_ui_settings"}', None),
            (b'{"id":"trois","cmd":"log_from_frontend","args":{"level":"info","message":"m",'
             b'"data":' + deep + b"}}", "trois"),
        ]
        for line, call_id in cases:
            with self.subTest(line=line[:40]):
                answer = self.raw_line(line)
                self.assertIn("imbriqué", answer["err"])
                # The error goes to the call whose id can still be read.
                self.assertEqual(answer["id"], call_id)
        # Half of an emoji, as JSON.stringify writes it, is read as U+FFFD.
        answer = self.raw_line(b'{"id":4,"cmd":"path_exists","args":{"path":"/tmp/\\ud83d"}}')
        self.assertEqual(answer, {"id": 4, "ok": False})
        # The program is still there.
        self.assertEqual(app.bridge.call("path_exists", {"path": self.root}), True)

    def test_an_endless_line_and_a_flooding_client(self):
        app = self.start()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect(app.socket_path)
        chunk = b"a" * (1 << 20)

        def flood_line():
            try:
                for _ in range(100):
                    s.sendall(chunk)
            except OSError:
                pass  # closed by the program, as it should be
        sender = threading.Thread(target=flood_line)
        sender.start()
        buf = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            buf += data
        sender.join()
        s.close()
        answers = [json.loads(l) for l in buf.split(b"\n") if l and b'"event"' not in l]
        self.assertEqual(answers, [{"id": None,
                                    "err": "invalid request: ligne trop longue (plus de 64 Mio)"}])

        # A client that sends without reading does not hold up a quiet one.
        flood = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        flood.connect(app.socket_path)
        flood.setblocking(False)
        line = json.dumps({"id": 1, "cmd": "path_exists", "args": {"path": "/"}}).encode() + b"\n"
        sent = 0
        deadline = time.time() + 10
        while time.time() < deadline and sent < 20000:
            try:
                flood.send(line)
                sent += 1
            except BlockingIOError:
                break  # the program stopped reading it
        start = time.time()
        self.assertEqual(app.bridge.call("path_exists", {"path": "/"}, timeout=30), True)
        self.assertLess(time.time() - start, 5.0)
        flood.close()
        self.assertEqual(app.bridge.call("path_exists", {"path": "/"}), True)

    def test_nul_in_paths_and_ids_is_refused_before_any_file_call(self):
        app = self.start()
        dest = os.path.join(self.root, "cat\u0000alogue")
        for cmd, args in [("catalog_create", {"params": {"path": dest}}),
                          ("catalog_recover_originals", {"destDir": "/tmp/a\u0000b"}),
                          ("photo_move_to_patient", {"photoIds": ["a\u0000"],
                                                     "targetPatientId": "p"})]:
            with self.subTest(cmd=cmd):
                with self.assertRaises(CommandError) as e:
                    app.bridge.call(cmd, args, timeout=10)
                self.assertIn("caractère nul interdit", str(e.exception))
        self.assertFalse(os.path.exists(os.path.join(self.root, "cat")))

    def test_settings_files_of_the_wrong_kind_read_as_damaged(self):
        config = os.path.join(self.root, "app", "ProgramData", "zelvio")
        os.makedirs(config)
        os.mkfifo(os.path.join(config, "ui_settings.json"))
        os.symlink("/dev/zero", os.path.join(config, "proxy_settings.json"))
        with open(os.path.join(config, "capture_settings.json"), "w") as f:
            f.write("[" * 100000 + "]" * 100000)
        app = self.start()
        ui = app.bridge.call("get_ui_settings", {}, timeout=10)
        self.assertEqual(list(ui), ["splashForeground"])
        with self.assertRaises(CommandError) as e:
            app.bridge.call("get_proxy_config", {}, timeout=10)
        self.assertIn("pas un fichier ordinaire", str(e.exception))
        with self.assertRaises(CommandError) as e:
            app.bridge.call("get_capture_settings", {}, timeout=10)
        self.assertIn("imbriqué", str(e.exception))

    def test_a_fifo_named_as_a_file_is_refused_at_once(self):
        app = self.start()
        fifo = os.path.join(self.root, "attente.jpg")
        os.mkfifo(fifo)
        link = os.path.join(self.root, "lien.zelvio")
        os.symlink(fifo, link)
        calls = [("envoi_lire_manifeste", {"chemin": fifo}),
                 ("envoi_lire_manifeste", {"chemin": link}),
                 ("envoi_importer", {"chemin": fifo}),
                 ("anonymize_detect_eyes", {"imagePath": fifo}),
                 ("local_mask_pick_color", {"proxyPath": fifo, "x": 0.5, "y": 0.5}),
                 ("local_hsl_presence", {"proxyPath": fifo})]
        for cmd, args in calls:
            with self.subTest(cmd=cmd, args=args):
                start = time.time()
                with self.assertRaises(CommandError) as e:
                    app.bridge.call(cmd, args, timeout=10)
                self.assertIn("pas un fichier ordinaire", str(e.exception))
                self.assertLess(time.time() - start, 5.0)
        # Nothing is left waiting on the FIFO: a new connection is answered.
        answer = self.raw_line(b'{"id":9,"cmd":"catalog_is_open","args":{}}', timeout=10)
        self.assertEqual(answer, {"id": 9, "ok": False})

    def test_damaged_credential_store_is_set_aside(self):
        app = self.start()
        store_dir = os.path.join(app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop")
        os.makedirs(store_dir, exist_ok=True)
        with open(os.path.join(store_dir, ".credentials.dat"), "w") as f:
            f.write('{"a": ')
        app.bridge.call("save_credentials", {"domain": "d.example", "email": "e@d.example",
                                             "password": "secret"})
        self.assertEqual(app.bridge.call("list_saved_domains", {}), ["d.example"])
        aside = [n for n in os.listdir(store_dir) if n.startswith(".credentials.dat.damaged-")]
        self.assertEqual(len(aside), 1)


class Answers(unittest.TestCase):
    def test_moving_unknown_photos_makes_no_session_and_records_keep_their_order(self):
        with App() as app:
            root = tempfile.mkdtemp(prefix="zelvio-e2e-answers-")
            try:
                catalog = os.path.join(root, "Catalogue")
                app.bridge.call("catalog_create", {"params": {"path": catalog}})
                pid = app.bridge.call("patient_create", {"params": {"nom": "N", "prenom": "P"}})
                before = catalog_sql(catalog, "SELECT COUNT(*) FROM sessions")
                moved = app.bridge.call("photo_move_to_patient",
                                        {"photoIds": ["nope-1", "nope-2"], "targetPatientId": pid})
                self.assertEqual(moved["movedCount"], 0)
                self.assertEqual(catalog_sql(catalog, "SELECT COUNT(*) FROM sessions"), before)
                info = app.bridge.call("get_system_info", {})
                self.assertEqual(list(info), ["cpuName", "cpuCores", "totalRamGb", "gpuName",
                                              "gpuBackend", "gpuType", "osName", "hostName",
                                              "catalogDiskFreeGb", "catalogDiskTotalGb"])
                wb = app.bridge.call("wb_from_legacy", {"temperature": 0.1, "tint": 0.0})
                self.assertEqual(list(wb), ["kelvin", "tint", "shotKelvin"])
            finally:
                shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
