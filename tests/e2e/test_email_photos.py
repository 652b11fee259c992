"""Photos rendered as e-mail attachments through the real program's bridge: sizes read back with
ImageMagick's identify, names, the one shared folder and failures part-way."""
import io
import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from zelvio_client import CatalogTestCase

TMP = tempfile.mkdtemp(prefix="zelvio-e2e-email-tmp-")


def identify(path):
    out = subprocess.run(["identify", "-format", "%m %w %h", path], capture_output=True, text=True,
                         check=True).stdout
    kind, w, h = out.split()
    return kind, int(w), int(h)


class EmailPhotosTest(CatalogTestCase):
    app_env = {"TMPDIR": TMP}
    folder = os.path.join(TMP, "zelvio-%d" % os.getuid(), "zelvio_email")

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Martin", "prenom": "Anne"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "B"}})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(TMP, ignore_errors=True)

    def image(self, rel, w, h):
        path = os.path.join(self.catalog, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        buf = io.BytesIO()
        Image.new("RGB", (w, h), (180, 90, 60)).save(buf, "JPEG", quality=80)
        with open(path, "wb") as f:
            f.write(buf.getvalue())
        return rel

    def photo(self, pho, name, proxy=None, raw=None):
        self.sql("INSERT INTO photos (id, session_id, proxy_path, raw_path, original_filename) "
                 "VALUES (?, ?, ?, ?, ?)", (pho, self.sid, proxy, raw, name))
        return pho

    def prepare(self, ids):
        return self.bridge.call("prepare_email_photos", {"photoIds": ids}, timeout=240)

    def test_sizes_sources_and_names(self):
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        big = self.photo("1a2b3c4d-0000-4000-8000-000000000001", "IMG_0042.CR2",
                         proxy=self.image(base + "/proxy/big.jpg", 6000, 4000),
                         raw=self.image(base + "/raw/big.jpg", 300, 200))
        raw_only = self.photo("5e6f7a8b-0000-4000-8000-000000000002", "scan.tiff",
                              raw=os.path.join(self.catalog, self.image(base + "/raw/s.jpg", 1600, 900)))
        twin = self.photo("1a2b3c4d-9999-4000-8000-000000000003", "dir/IMG_0042.NEF",
                          proxy=self.image(base + "/proxy/twin.jpg", 64, 48))
        got = self.prepare([big, raw_only, twin, big])
        self.assertEqual([g["filename"] for g in got],
                         ["IMG_0042.jpg", "scan.jpg", "IMG_0042.jpg", "IMG_0042.jpg"])
        self.assertEqual([os.path.basename(g["filePath"]) for g in got],
                         ["1a2b3c4d_IMG_0042.jpg", "5e6f7a8b_scan.jpg", twin + "_IMG_0042.jpg",
                          "1a2b3c4d_IMG_0042.jpg"])
        self.assertEqual({os.path.dirname(g["filePath"]) for g in got}, {self.folder})
        self.assertEqual(identify(got[0]["filePath"]), ("JPEG", 2048, 1365))  # from the proxy
        self.assertEqual(identify(got[1]["filePath"]), ("JPEG", 1600, 900))   # RAW path, kept size
        self.assertEqual(identify(got[2]["filePath"]), ("JPEG", 64, 48))
        self.assertEqual(os.stat(os.path.dirname(self.folder)).st_mode & 0o777, 0o700)
        self.assertIn("[Email] Traitement photo IMG_0042.CR2 -> " + got[0]["filePath"], self.app.stdout())

    def test_failures_part_way_and_unknown_ids(self):
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        ids = [self.photo("f%07d-0000-4000-8000-000000000000" % i, "p%d.jpg" % i,
                          proxy=self.image(base + "/proxy/f%d.jpg" % i, 32, 24)) for i in range(5)]
        self.sql("UPDATE photos SET proxy_path = '', raw_path = NULL WHERE id = ?", (ids[2],))
        err = self.error("prepare_email_photos", {"photoIds": ids})
        self.assertEqual(err, "Aucun fichier source pour la photo " + ids[2])
        self.assertEqual(sorted(os.listdir(self.folder)), ["f0000000_p0.jpg", "f0000001_p1.jpg"])
        # An unknown id fails before anything is touched: the folder keeps its files.
        err = self.error("prepare_email_photos", {"photoIds": [ids[0], "nope"]})
        self.assertEqual(err, "Photo nope non trouvée: Query returned no rows")
        self.assertEqual(sorted(os.listdir(self.folder)), ["f0000000_p0.jpg", "f0000001_p1.jpg"])
        self.sql("UPDATE photos SET proxy_path = ? WHERE id = ?", (base + "/proxy/gone.jpg", ids[2]))
        err = self.error("prepare_email_photos", {"photoIds": [ids[2]]})
        self.assertEqual(err, "Fichier source introuvable: " + os.path.join(self.catalog, base, "proxy/gone.jpg"))
        self.assertEqual(os.listdir(self.folder), [])
        self.assertEqual(self.prepare([]), [])


if __name__ == "__main__":
    unittest.main()
