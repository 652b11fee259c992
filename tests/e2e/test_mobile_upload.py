"""Phone photo uploads to the real program, in a network namespace of the test's own: the
identified phone's multipart and raw bodies, the refusals, and the acknowledgement after import."""
import base64
import http.client
import json
import os
import shutil
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import mobile_fixtures as mf
from zelvio_client import SMALL_JPEG, CommandError

IN_NETNS = mf.enter_namespace()


def post(body, content_type="image/jpeg", timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", mf.PORT, timeout=timeout)
    try:
        c.request("POST", "/upload", body=body, headers={"Content-Type": content_type})
        r = c.getresponse()
        return r.status, json.loads(r.read())
    finally:
        c.close()


def curl(*args):
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code}"] + list(args) +
                         ["http://127.0.0.1:%d/upload" % mf.PORT],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    body, _, code = out.rpartition("\n")
    return int(code), json.loads(body)


def multipart(boundary, filename, data, quoted=False, extra=""):
    ct = "multipart/form-data; boundary=%s%s" % ('"%s"' % boundary if quoted else boundary, extra)
    body = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"photo\"; "
            b"filename=\"" + filename.encode() + b"\"\r\nContent-Type: image/jpeg\r\n\r\n" + data +
            b"\r\n--" + boundary.encode() + b"--\r\n")
    return body, ct


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = mf.server_app()
        cls.bridge = cls.app.bridge
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-upload-")
        cls.bridge.call("catalog_create", {"params": {"path": os.path.join(cls.root, "Catalogue")}})
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Mobile", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.uploads = os.path.join(cls.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "mobile_uploads")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.phone = None

    def tearDown(self):
        if self.phone:
            self.phone.close()
        if "ACTIVE" in self.app.log_text().rpartition("Session de capture mobile: ")[2][:6]:
            mf.switch_capture(self.app, lambda: self.bridge.call("ingest_stop_server"))

    def capture_with_phone(self):
        mf.switch_capture(self.app, lambda: self.bridge.call(
            "ingest_start_server", {"method": "mobile", "sessionId": self.sid, "patientId": self.pid}))
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        self.phone = mf.Phone()
        self.phone.message()
        self.phone.identify("dev-up")
        self.assertEqual(self.phone.message()["type"], "mobile:identified")

    def stored(self, answer, suffix, data):
        self.assertTrue(answer["success"], answer)
        name = answer["data"]["filename"]
        self.assertRegex(name, r"^\d{8}_\d{6}_\d{3}_" + suffix.replace(".", r"\.") + "$")
        self.assertEqual(answer["data"]["size"], len(data))
        with open(os.path.join(self.uploads, name), "rb") as f:
            self.assertEqual(f.read(), data)
        event = self.bridge.wait_event("mobile:photo", timeout=30, pred=lambda p: p["filename"] == name)
        self.assertEqual(event, {"filename": name, "path": os.path.join(self.uploads, name),
                                 "size": len(data)})
        return name

    def test_multipart_and_raw_bodies_are_stored_under_safe_names(self):
        self.capture_with_phone()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "IMG_0001.HEIC")
            with open(path, "wb") as f:
                f.write(SMALL_JPEG)
            status, answer = curl("-F", "photo=@%s;type=image/heic" % path)
        self.assertEqual(status, 200)
        self.stored(answer, "IMG_0001.HEIC", SMALL_JPEG)
        self.assertIn({"event": "mobile:upload-start", "payload": None}, self.bridge.all_events)
        # A quoted boundary followed by another parameter.
        body, ct = multipart("a b'c", "quoted.png", SMALL_JPEG, quoted=True, extra="; charset=utf-8")
        self.stored(post(body, ct)[1], "quoted.png", SMALL_JPEG)
        # A Base64 part is decoded; one with bad padding is kept as sent.
        encoded = base64.b64encode(SMALL_JPEG)
        self.stored(post(*multipart("XyZ", "b64.jpg", encoded))[1], "b64.jpg", SMALL_JPEG)
        self.stored(post(*multipart("XyZ", "pad.jpg", encoded.rstrip(b"=")[:-1]))[1], "pad.jpg",
                    encoded.rstrip(b"=")[:-1])
        # Without a boundary the body is the photo, Base64 or not.
        self.stored(post(encoded)[1], "photo.jpg", encoded)

    def test_refusals(self):
        status, answer = post(SMALL_JPEG)
        self.assertEqual((status, answer["error"]), (409, "Aucune session de capture en cours sur ce poste"))
        self.capture_with_phone()
        self.assertEqual(post(b""), (400, {"success": False, "error": "Données vides reçues"}))
        self.assertEqual(post(*multipart("XyZ", "e.jpg", b""))[0], 400)
        # Another host of the network: not the identified phone.
        self.assertEqual(curl("--interface", "127.0.0.2", "--data-binary", "xyz"),
                         (403, {"success": False, "error": "Aucun mobile identifié depuis cette adresse"}))
        self.app.wait_log("[MobileServer] Upload refusé : adresse 127.0.0.2 non identifiée")
        # The upload folder removed while the server runs.
        shutil.rmtree(self.uploads)
        try:
            status, answer = post(SMALL_JPEG)
            self.assertEqual(status, 500)
            self.assertTrue(answer["error"].startswith("Erreur sauvegarde: No such file or directory"),
                            answer)
        finally:
            os.makedirs(self.uploads)

    def test_an_imported_photo_is_acknowledged_to_the_phone(self):
        self.assertEqual(self.ack_error("nothing.jpg"), "Aucun mobile connecté")
        self.capture_with_phone()
        name = self.stored(post(SMALL_JPEG)[1], "photo.jpg", SMALL_JPEG)
        photos = self.bridge.call("ingest_import_files", {
            "paths": [os.path.join(self.uploads, name)], "patientId": self.pid, "sessionId": self.sid,
            "acquisitionMethod": "mobile"})
        self.assertEqual(len(photos), 1)
        self.assertIsNone(self.bridge.call("notify_mobile_photo_status",
                                           {"filename": name, "success": True}))
        self.assertEqual(self.phone.message(), {"type": "photo:ingested",
                                                "payload": {"filename": name, "success": True}})
        self.bridge.call("notify_mobile_photo_status",
                         {"filename": "never.jpg", "success": False, "error": "Format inconnu"})
        self.assertEqual(self.phone.message()["payload"],
                         {"filename": "never.jpg", "success": False, "error": "Format inconnu"})

    def ack_error(self, name):
        with self.assertRaises(CommandError) as e:
            self.bridge.call("notify_mobile_photo_status", {"filename": name, "success": True})
        return str(e.exception)


FINAL_NAME = re.compile(r"^\d{8}_\d{6}_\d{3}_photo(-\d+)?\.jpg$")


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class UploadKilled(unittest.TestCase):
    """The program killed while it writes a phone's photo, then started again for the resend."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-upload-kill-")
        self.catalog = os.path.join(self.root, "Catalogue")
        self.app = self.phone = None

    def tearDown(self):
        if self.phone:
            self.phone.close()
        if self.app:
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, first):
        self.app = mf.server_app(root=os.path.join(self.root, "app"))
        b = self.app.bridge
        if first:
            b.call("catalog_create", {"params": {"path": self.catalog}})
            self.pid = b.call("patient_create", {"params": {"nom": "Coupure", "prenom": "Test"}})
            self.sid = b.call("session_create", {"params": {"patientId": self.pid}})
        else:
            b.call("catalog_open", {"path": self.catalog})
        mf.switch_capture(self.app, lambda: b.call(
            "ingest_start_server", {"method": "mobile", "sessionId": self.sid, "patientId": self.pid}))
        b.call("mobile_set_pairing_allowed", {"allowed": True})
        self.phone = mf.Phone()
        self.phone.message()
        self.phone.identify("dev-kill")
        self.assertEqual(self.phone.message()["type"], "mobile:identified")
        return os.path.join(self.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "mobile_uploads")

    def test_a_kill_while_the_photo_is_written_leaves_no_partial_file_under_its_name(self):
        photo = SMALL_JPEG + os.urandom(24 << 20)
        uploads = self.start(first=True)
        self.assertEqual(os.listdir(uploads), [])

        def send():
            try:
                post(photo, timeout=300)
            except OSError:
                pass  # the kill cuts the answer
        sender = threading.Thread(target=send)
        sender.start()
        # Killed the moment anything of the photo stands in the folder.
        deadline = time.time() + 300
        while not os.listdir(uploads):
            ended = self.app.proc.poll() is not None or not sender.is_alive()
            if (ended or time.time() > deadline) and not os.listdir(uploads):
                self.fail("nothing was written: %s" % self.app.log_text()[-2000:])
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait(10)
        sender.join(60)
        self.phone.close()
        for name in os.listdir(uploads):
            if FINAL_NAME.match(name):
                self.assertEqual(os.path.getsize(os.path.join(uploads, name)), len(photo), name)

        # The phone, answered nothing, sends its photo again to the restarted program.
        self.app.bridge.close()
        uploads = self.start(first=False)
        status, answer = post(photo, timeout=300)
        self.assertEqual(status, 200, answer)
        names = os.listdir(uploads)
        self.assertIn(answer["data"]["filename"], names)
        for name in names:
            self.assertRegex(name, FINAL_NAME)
            with open(os.path.join(uploads, name), "rb") as f:
                self.assertEqual(f.read(), photo, name)


if __name__ == "__main__":
    unittest.main()
