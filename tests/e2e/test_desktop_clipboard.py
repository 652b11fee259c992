"""Clipboard copies with the desktop front end on a private X server: xclip reads what another
program would paste."""
import io
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from PIL import Image

from zelvio_client import App, catalog_sql


def xclip(target):
    return subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target],
                          capture_output=True, timeout=20).stdout


class DesktopClipboardTest(unittest.TestCase):
    def test_copies_reach_the_x_clipboard(self):
        root = tempfile.mkdtemp(prefix="zelvio-clip-")
        try:
            with App(frontend="desktop", root=os.path.join(root, "app")) as app:
                b = app.bridge
                catalog = os.path.join(root, "Catalogue")
                b.call("catalog_create", {"params": {"path": catalog}})
                pid = b.call("patient_create", {"params": {"nom": "X", "prenom": "Y"}})
                sid = b.call("session_create", {"params": {"patientId": pid, "title": "S"}})
                rel = "media/patients/%s/sessions/%s/raw/c1.jpg" % (pid, sid)
                os.makedirs(os.path.dirname(os.path.join(catalog, rel)), exist_ok=True)
                Image.new("RGB", (48, 32), (250, 10, 10)).save(os.path.join(catalog, rel), quality=95)
                catalog_sql(catalog, "INSERT INTO photos (id, session_id, raw_path, proxy_path, "
                            "original_filename) VALUES ('c1', ?, ?, ?, 'c1.jpg')", (sid, rel, rel))
                original = os.path.join(catalog, rel)

                got = b.call("photo_copy_to_clipboard", {"photoId": "c1", "mode": "original"})
                self.assertEqual(got, {"fileName": "c1.jpg", "width": 48, "height": 32})
                deadline = time.time() + 10
                while b"image/png" not in xclip("TARGETS") and time.time() < deadline:
                    time.sleep(0.1)
                targets = xclip("TARGETS").decode().split()
                for t in ("image/png", "text/uri-list", "x-special/gnome-copied-files"):
                    self.assertIn(t, targets)
                picture = Image.open(io.BytesIO(xclip("image/png")))
                self.assertEqual(picture.size, (48, 32))
                self.assertGreater(picture.convert("RGB").getpixel((24, 16))[0], 200)
                self.assertEqual(xclip("text/uri-list").decode().split(), ["file://" + original])
                self.assertEqual(xclip("x-special/gnome-copied-files").decode().split("\n"),
                                 ["copy", "file://" + original])

                got = b.call("photos_copy_to_clipboard", {"photoIds": ["c1", "c1"], "mode": "processed"})
                self.assertEqual(got["copied"], 2)
                deadline = time.time() + 10
                while b"image/png" in xclip("TARGETS") and time.time() < deadline:
                    time.sleep(0.1)
                self.assertNotIn("image/png", xclip("TARGETS").decode().split())
                uris = xclip("text/uri-list").decode().split()
                self.assertEqual([os.path.basename(u) for u in uris], ["c1_traitee.jpg", "c1_traitee_2.jpg"])
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
