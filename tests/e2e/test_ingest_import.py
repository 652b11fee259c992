"""Importing a folder of real files through the real program: JPEGs turned by their EXIF
orientation, a PNG, a DNG through the decoder program, a duplicate, refused and broken files."""
import base64
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import http.server
import signal
import sqlite3
import threading

import numpy

import dng_fixtures
from zelvio_client import App, CatalogTestCase, jpeg_size

# A real 16 x 8 baseline JPEG.
JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERX"
    "RTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/wAALCAAIABABAREA/8QAFQABAQAAAAAAAAAAAAAAAAAAAAH/xAAUEAEA"
    "AAAAAAAAAAAAAAAAAAAA/9oACAEBAAA/AIP/2Q==")


def png(path, w, h):
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    raw = b"".join(b"\0" + bytes((x * 7 + y) % 256 for x in range(w * 3)) for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))



class IngestImportTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Import", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Bilan"}})

    def setUp(self):
        self.inbox = tempfile.mkdtemp(prefix="zelvio-import-in-")
        self.addCleanup(shutil.rmtree, self.inbox, True)

    def drain(self):
        """Every ingest event up to and including the next import_complete."""
        seen = []
        while True:
            msg = self.bridge.events.get(timeout=30)
            if msg["event"].startswith("ingest:"):
                seen.append((msg["event"][len("ingest:"):], msg["payload"]))
                if msg["event"] == "ingest:import_complete":
                    return seen

    def make_inbox(self):
        png(os.path.join(self.inbox, "face.png"), 40, 30)
        # One small JPEG under three EXIF orientations.
        for name, code in (("haut.jpg", 1), ("droite.JPG", 6), ("bas.jpeg", 3)):
            out = os.path.join(self.inbox, name)
            with open(out, "wb") as f:
                f.write(JPEG)
            subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=%d" % code,
                            "-Model=Essai %d" % code, out], check=True)
        shutil.copyfile(os.path.join(self.inbox, "haut.jpg"), os.path.join(self.inbox, "copie.jpg"))
        dng_fixtures.write_cfa_dng(os.path.join(self.inbox, "shot.dng"),
                                   numpy.full((32, 48), 2000, dtype=numpy.uint16), white=4095)
        with open(os.path.join(self.inbox, "notes.txt"), "w") as f:
            f.write("x")
        with open(os.path.join(self.inbox, "casse.jpg"), "wb") as f:
            f.write(b"not an image")

    def test_a_folder_of_files(self):
        self.make_inbox()
        photos = self.call("ingest_import_files", {"paths": [self.inbox], "patientId": self.pid,
                                                   "sessionId": self.sid})
        events = self.drain()

        # import_start, then per file progress and its outcome, then import_complete.
        self.assertEqual(events[0], ("import_start", {"total": 7, "session_id": self.sid}))
        self.assertEqual(list(events[0][1]), ["total", "session_id"])
        pairs = events[1:-1]
        self.assertEqual(len(pairs), 14)
        outcome = {}
        for i in range(0, 14, 2):
            kind, progress = pairs[i]
            self.assertEqual(kind, "progress")
            self.assertEqual(progress["progress"], int(i // 2 / 7 * 100))
            self.assertEqual(progress["stage"], "processing")
            result, payload = pairs[i + 1]
            self.assertEqual(payload["filename"], progress["filename"])
            if result == "error":
                self.assertEqual(payload["taskId"], progress["taskId"])
            outcome[progress["filename"]] = result
        self.assertEqual(outcome.pop("casse.jpg"), "error")
        self.assertEqual(sorted([outcome.pop("haut.jpg"), outcome.pop("copie.jpg")]),
                         ["done", "duplicate"])
        self.assertEqual(outcome, {"droite.JPG": "done", "bas.jpeg": "done", "face.png": "done",
                                   "shot.dng": "done"})
        complete = events[-1][1]
        self.assertEqual(list(complete), ["total", "imported", "duplicates", "errors", "session_id",
                                          "skipped", "skippedExtensions", "skippedFiles"])
        self.assertEqual(complete, {"total": 7, "imported": 5, "duplicates": 1, "errors": 1,
                                    "session_id": self.sid, "skipped": 1,
                                    "skippedExtensions": [".txt"], "skippedFiles": ["notes.txt"]})

        # The answer, the rows and the files agree.
        self.assertEqual(len(photos), 5)
        self.assertEqual(list(photos[0]), ["id", "sessionId", "filename", "proxyPath", "thumbPath",
                                           "width", "height", "exif", "scenarioStepId",
                                           "scenarioStepName", "scenarioStepPosition"])
        by_name = {p["filename"]: p for p in photos}
        self.assertEqual((by_name["droite.JPG"]["width"], by_name["droite.JPG"]["height"]),
                         (8, 16))
        self.assertEqual((by_name["bas.jpeg"]["width"], by_name["bas.jpeg"]["height"]), (16, 8))
        self.assertEqual(by_name["droite.JPG"]["exif"]["orientation"], 6)
        self.assertEqual((by_name["shot.dng"]["width"], by_name["shot.dng"]["height"]), (48, 32))
        rows = self.sql("SELECT id, original_filename, mime_type, orientation, raw_path, "
                        "proxy_path, thumb_path, pick_status, sync_status FROM photos "
                        "WHERE session_id = ?", (self.sid,))
        self.assertEqual(len(rows), 5)
        mimes = {r[1]: (r[2], r[3]) for r in rows}
        self.assertEqual(mimes["shot.dng"], ("image/x-raw", 1))
        self.assertEqual(mimes["droite.JPG"], ("image/jpeg", 6))
        self.assertEqual(mimes["face.png"], ("image/png", 1))
        base = "media/patients/%s/sessions/%s/" % (self.pid, self.sid)
        for pho, name, _, _, raw, proxy, thumb, pick, sync in rows:
            self.assertEqual(proxy, base + "proxy/" + pho + ".jpg")
            self.assertEqual(thumb, base + "thumbs/" + pho + ".jpg")
            self.assertEqual(raw, base + "raw/" + pho + os.path.splitext(name)[1])
            self.assertEqual((pick, sync), ("pending", "pending"))
            self.assertEqual(jpeg_size(os.path.join(self.catalog, thumb)),
                             jpeg_size(os.path.join(self.catalog, proxy)))
        # No file without a row: the duplicate's and the broken file's files are gone.
        for sub in ("raw", "proxy", "thumbs"):
            self.assertEqual(len(os.listdir(os.path.join(self.catalog, base, sub))), 5, sub)

        # The same folder again: everything is a duplicate now, nothing new on disk.
        again = self.call("ingest_import_files", {"paths": [self.inbox], "patientId": self.pid,
                                                  "sessionId": self.sid, "recursive": None})
        self.assertEqual(again, [])
        self.assertEqual(self.drain()[-1][1]["duplicates"], 6)
        self.assertEqual(len(os.listdir(os.path.join(self.catalog, base, "proxy"))), 5)

    def test_a_raw_file_that_crashes_the_raw_library_is_one_failed_file(self):
        # A CFAPattern of 36 bytes where the repeat is 2 x 2 makes Debian's LibRaw read out of
        # bounds: the decoder program dies, the import goes on with the next file.
        dng_fixtures.write_cfa_dng(os.path.join(self.inbox, "abime.dng"),
                                   numpy.full((32, 48), 2000, dtype=numpy.uint16), white=4095,
                                   cfa_pattern=(0, 1, 1, 2) * 9)
        png(os.path.join(self.inbox, "suite.png"), 37, 23)
        photos = self.call("ingest_import_files", {"paths": [self.inbox], "patientId": self.pid,
                                                   "sessionId": self.sid})
        events = self.drain()
        errors = {p["filename"]: p["error"] for kind, p in events if kind == "error"}
        self.assertEqual(list(errors), ["abime.dng"])
        self.assertIn("sidecar exited with", errors["abime.dng"])
        self.assertEqual([p["filename"] for p in photos], ["suite.png"])
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photos WHERE original_filename = ?",
                                  ("abime.dng",)), [(0,)])

    def test_refusals(self):
        other = self.call("patient_create", {"params": {"nom": "Autre", "prenom": "Test"}})
        self.assertEqual(self.error("ingest_import_files", {"paths": [], "patientId": other,
                                                            "sessionId": self.sid}),
                         "La séance ouverte n'appartient pas à ce patient : photo non rangée")
        self.assertTrue(self.error("ingest_import_files", {"patientId": self.pid,
                                                           "sessionId": self.sid})
                        .startswith("invalid args `paths` for command `ingest_import_files`"))


class CameraHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/DCIM/DSC_0001.JPG":
            self.send_response(200)
            self.send_header("Content-Length", str(len(JPEG)))
            self.end_headers()
            self.wfile.write(JPEG)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


class IngestCameraUrlTest(CatalogTestCase):
    tmp = tempfile.mkdtemp(prefix="zelvio-e2e-ingest-tmp-")
    app_env = {"TMPDIR": tmp}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Url", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Bilan"}})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_camera_urls_are_downloaded_imported_and_cleaned_up(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CameraHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        base = "http://127.0.0.1:%d" % server.server_address[1]
        photos = self.call("ingest_import_files", {
            "paths": [base + "/DCIM/DSC_0001.JPG", base + "/DCIM/gone.JPG",
                      "HTTP://127.0.0.1/DCIM/DSC_0001.JPG"],
            "patientId": self.pid, "sessionId": self.sid})
        events = []
        while True:
            msg = self.bridge.events.get(timeout=30)
            if msg["event"].startswith("ingest:"):
                events.append((msg["event"], msg["payload"]))
                if msg["event"] == "ingest:import_complete":
                    break
        # The failed download is reported before the batch starts; the capitalised scheme is
        # no camera URL and no file either.
        self.assertEqual([e for e, _ in events], ["ingest:error", "ingest:import_start",
                                                  "ingest:progress", "ingest:done",
                                                  "ingest:import_complete"])
        self.assertEqual(events[0][1]["filename"], base + "/DCIM/gone.JPG")
        self.assertTrue(events[0][1]["error"].startswith("Image absente du boîtier"))
        self.assertEqual([p["filename"] for p in photos], ["DSC_0001.JPG"])
        self.assertEqual(events[-1][1]["total"], 1)
        # Only the shared temporary folder stays, empty.
        self.assertEqual(os.listdir(os.path.join(self.tmp, "zelvio_import")), [])


# The RAW decoder, slowed by the delay a file's name carries ("<n>-<ms>.dng"), so that the later
# files of a batch finish before the earlier ones.
SLOW_DECODER = """#!/bin/sh
for a in "$@"; do
  case "$a" in *.dng) d=${a##*-}; d=${d%.dng} ;; esac
done
[ -n "$d" ] && sleep "$(awk "BEGIN { print $d / 1000 }")"
exec "$ZELVIO_REAL_RAW_DECODER" "$@"
"""


@unittest.skipUnless(os.path.exists(os.environ.get("ZELVIO_RAW_DECODER_EXE", "")),
                     "ZELVIO_RAW_DECODER_EXE is not built")
class IngestOrderTest(CatalogTestCase):
    tmp = tempfile.mkdtemp(prefix="zelvio-e2e-ingest-order-")
    decoder = os.path.join(tmp, "slow-decoder")
    app_env = {"ZELVIO_RAW_DECODER_EXE": decoder,
               "ZELVIO_REAL_RAW_DECODER": os.environ.get("ZELVIO_RAW_DECODER_EXE", "")}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Ordre", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Bilan"}})

    @classmethod
    def setUpClass(cls):
        with open(cls.decoder, "w") as f:
            f.write(SLOW_DECODER)
        os.chmod(cls.decoder, 0o755)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_events_rows_and_answer_follow_the_paths_given(self):
        inbox = os.path.join(self.tmp, "in")
        os.makedirs(inbox)
        paths = []
        for i in range(30):
            # Each its own content; the first waits longest in the decoder.
            p = os.path.join(inbox, "%02d-%03d.dng" % (i, (29 - i) * 15))
            dng_fixtures.write_cfa_dng(p, numpy.full((32, 48), 1000 + 50 * i, dtype=numpy.uint16),
                                       white=4095)
            paths.append(p)
        # Two copies of one content: the second is its duplicate, whichever finishes first.
        shutil.copyfile(paths[3], os.path.join(inbox, "30-000.dng"))
        paths.append(os.path.join(inbox, "30-000.dng"))
        names = [os.path.basename(p) for p in paths]

        photos = self.call("ingest_import_files", {"paths": paths, "patientId": self.pid,
                                                   "sessionId": self.sid})
        events = []
        while True:
            msg = self.bridge.events.get(timeout=60)
            if msg["event"].startswith("ingest:"):
                events.append((msg["event"][len("ingest:"):], msg["payload"]))
                if msg["event"] == "ingest:import_complete":
                    break
        kinds = [k for k, _ in events]
        self.assertEqual(kinds, ["import_start"] + ["progress", "done"] * 30 +
                         ["progress", "duplicate", "import_complete"])
        self.assertEqual([p["filename"] for k, p in events if k == "progress"], names)
        self.assertEqual([p["filename"] for k, p in events if k in ("done", "duplicate")], names)
        self.assertEqual([p["progress"] for k, p in events if k == "progress"],
                         [int(i / 31 * 100) for i in range(31)])
        self.assertEqual([p["filename"] for p in photos], names[:30])
        rows = self.sql("SELECT id, original_filename FROM photos WHERE session_id = ? "
                        "ORDER BY rowid", (self.sid,))
        self.assertEqual([r[1] for r in rows], names[:30])
        self.assertEqual([r[0] for r in rows], [p["id"] for p in photos])
        # The duplicate left nothing behind.
        base = os.path.join(self.catalog, "media/patients/%s/sessions/%s" % (self.pid, self.sid))
        for sub in ("raw", "proxy", "thumbs"):
            self.assertEqual(len(os.listdir(os.path.join(base, sub))), 30, sub)


class IngestCrashTest(unittest.TestCase):
    def test_sigkill_during_a_batch_of_50(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-ingest-crash-")
        self.addCleanup(shutil.rmtree, root, True)
        catalog = os.path.join(root, "Catalogue")
        inbox = os.path.join(root, "in")
        os.makedirs(inbox)
        # 50 different files: bytes after the image's end change the content hash only.
        for i in range(50):
            with open(os.path.join(inbox, "p%02d.jpg" % i), "wb") as f:
                f.write(JPEG + b"%d" % i)
        with App(root=os.path.join(root, "app")) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": catalog}})
            pid = b.call("patient_create", {"params": {"nom": "Crash", "prenom": "Test"}})
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
            b.send({"cmd": "ingest_import_files",
                    "args": {"paths": [inbox], "patientId": pid, "sessionId": sid}})
            for _ in range(5):
                b.wait_event("ingest:done", timeout=30)
            app.proc.send_signal(signal.SIGKILL)
            app.proc.wait(10)
        db = sqlite3.connect(os.path.join(catalog, "catalog.db"))
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            rows = db.execute("SELECT raw_path, proxy_path, thumb_path FROM photos").fetchall()
        finally:
            db.close()
        self.assertGreaterEqual(len(rows), 5)
        self.assertLess(len(rows), 50, "the batch ended before the kill; nothing was tested")
        for row in rows:
            for stored in row:
                self.assertTrue(os.path.isfile(os.path.join(catalog, stored)), stored)
        # The program opens the catalogue again and lists what got in.
        with App(root=os.path.join(root, "app2")) as app:
            self.assertIs(app.bridge.call("catalog_open", {"path": catalog}), True)
            self.assertEqual(len(app.bridge.call("photo_list_by_session", {"sessionId": sid})),
                             len(rows))


if __name__ == "__main__":
    unittest.main()
