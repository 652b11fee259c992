"""A phone sends a photo to the session under way, as a page runs it through the bridge: the
capture started for the phones, the phone identified and its upload imported, acknowledged to
the phone and shown in the session. In a network namespace of the test's own, the program
binds the real port 9001."""
import os
import shutil
import tempfile
import unittest
import urllib.parse

import mobile_fixtures as mf

# Before any other import, while this process is still single-threaded.
IN_NETNS = mf.enter_namespace()

from test_mobile_upload import multipart, post  # noqa: E402
from test_page_tasks import GREEN, read, write_jpeg  # noqa: E402


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class PhoneSendsAPhoto(unittest.TestCase):
    def setUp(self):
        self.app = mf.server_app()
        self.addCleanup(self.app.stop)
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-tasks-phone-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.bridge = self.app.bridge

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {})

    def test_a_phone_photo_reaches_the_session(self):
        self.call("catalog_create", {"params": {"path": os.path.join(self.root, "Catalogue")}})
        pid = self.call("patient_create", {"params": {"nom": "Mobile", "prenom": "Léa"}})
        sid = self.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        mf.switch_capture(self.app, lambda: self.call(
            "ingest_start_server", {"method": "mobile", "sessionId": sid, "patientId": pid}))
        self.call("mobile_set_pairing_allowed", {"allowed": True})

        phone = mf.Phone()
        self.addCleanup(phone.close)
        phone.message()  # the server's greeting
        phone.identify("pixel-de-lea", name="Pixel de Léa")
        self.assertEqual(phone.message()["type"], "mobile:identified")
        connected = self.bridge.wait_event("mobile:connected")
        self.assertEqual(connected["deviceName"], "Pixel de Léa")

        picture = write_jpeg(os.path.join(self.root, "IMG_20240501.jpg"), GREEN)
        status, answer = post(*multipart("zv", "IMG_20240501.jpg", picture))
        self.assertEqual((status, answer["success"]), (200, True))
        saved = self.bridge.wait_event("mobile:photo")
        self.assertEqual((saved["filename"], saved["size"]), (answer["data"]["filename"], len(picture)))

        [photo] = self.call("ingest_import_files", {"paths": [saved["path"]], "patientId": pid,
                                                    "sessionId": sid, "acquisitionMethod": "mobile"})
        self.call("notify_mobile_photo_status", {"filename": saved["filename"], "success": True})
        self.assertEqual(phone.message(), {"type": "photo:ingested", "payload": {
            "filename": saved["filename"], "success": True}})
        [shown] = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual(shown["id"], photo["id"])
        self.assertEqual(read(shown["rawPath"]), picture)
        thumb = self.bridge.fetch("asset://localhost/" + urllib.parse.quote(shown["thumbPath"], safe=""))
        self.assertEqual(thumb["status"], 200)


if __name__ == "__main__":
    unittest.main()
