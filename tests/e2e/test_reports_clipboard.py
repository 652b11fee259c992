"""Clipboard copies through the real program: what the headless front end recorded of the write,
and the files left in the clipboard folder."""
import io
import os

from PIL import Image

from zelvio_client import CatalogTestCase


def jpeg_bytes(w, h, colour):
    buf = io.BytesIO()
    Image.new("RGB", (w, h), colour).save(buf, "JPEG", quality=90)
    return buf.getvalue()


class ClipboardTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Dupont", "prenom": "Léa"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "C"}})

    def photo(self, pho, name, w=64, h=48, proxy=True, raw=True):
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        paths = {}
        for kind, wanted in (("proxy", proxy), ("raw", raw)):
            if not wanted:
                paths[kind] = None
                continue
            rel = "%s/%s/%s.jpg" % (base, kind, pho)
            os.makedirs(os.path.join(self.catalog, base, kind), exist_ok=True)
            with open(os.path.join(self.catalog, rel), "wb") as f:
                f.write(jpeg_bytes(w, h, (90, 140, 200)))
            paths[kind] = rel
        self.sql("INSERT INTO photos (id, session_id, proxy_path, raw_path, original_filename, width, height) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)", (pho, self.sid, paths["proxy"], paths["raw"], name, w, h))
        return pho

    @property
    def folder(self):
        return os.path.join(self.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "clipboard")

    def files(self):
        return sorted(os.listdir(self.folder)) if os.path.isdir(self.folder) else []

    def test_refusals(self):
        self.photo("noraw", "noraw.jpg", raw=False)
        self.photo("nothing", "nothing.jpg", raw=False, proxy=False)
        cases = [
            ("photo_copy_to_clipboard", {"photoId": "noraw", "mode": "Processed"}, "Mode de copie inconnu : Processed"),
            ("photos_copy_to_clipboard", {"photoIds": [], "mode": "x"}, "Mode de copie inconnu : x"),
            ("photos_copy_to_clipboard", {"photoIds": [], "mode": "original"}, "Aucune photo à copier"),
            ("photo_copy_to_clipboard", {"photoId": "noraw", "mode": "original"},
             "noraw.jpg : original introuvable dans le dossier de la séance"),
            ("photo_copy_to_clipboard", {"photoId": "nothing", "mode": "processed"}, "nothing.jpg : aucun fichier source"),
            ("photos_copy_to_clipboard", {"photoIds": ["ghost"], "mode": "processed"}, "Photo introuvable dans le catalogue"),
            ("photos_copy_to_clipboard", {"photoIds": ["ghost", "ghost2"], "mode": "original"},
             "Photo introuvable dans le catalogue"),
            ("photo_copy_to_clipboard", {"photoId": "noraw"},
             "invalid args `mode` for command `photo_copy_to_clipboard`: command photo_copy_to_clipboard "
             "missing required key mode"),
        ]
        for cmd, args, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.error(cmd, args), message)

    def test_processed_copies(self):
        # 4200 × 2520 is reduced like 5000 × 3000: to 4096 × 2458.
        self.photo("big", "DSC_0001.NEF", w=4200, h=2520)
        got = self.bridge.call("photo_copy_to_clipboard", {"photoId": "big", "mode": "processed"},
                               timeout=180)
        self.assertEqual(got, {"fileName": "DSC_0001_traitee.jpg", "width": 4096, "height": 2458})
        self.assertEqual(self.files(), ["DSC_0001_traitee.jpg"])
        self.assertEqual(Image.open(os.path.join(self.folder, "DSC_0001_traitee.jpg")).size, (4200, 2520))
        clip = self.bridge.clipboard()
        self.assertEqual(clip["picture"], {"width": 4096, "height": 2458, "bytes": 4096 * 2458 * 3})
        self.assertEqual(clip["files"], [os.path.join(self.folder, "DSC_0001_traitee.jpg")])

        names = [("n1", "img_1.jpg"), ("n2", "IMG_1.JPG"), ("n3", "a:b?.jpg"), ("n4", "..."), ("n5", " . ")]
        for pho, name in names:
            self.photo(pho, name)
        got = self.bridge.call("photos_copy_to_clipboard",
                               {"photoIds": [p for p, _ in names] + ["ghost", "n1"], "mode": "processed"},
                               timeout=180)
        want = ["img_1_traitee.jpg", "IMG_1_traitee_2.jpg", "a_b__traitee.jpg", "photo_traitee.jpg",
                "photo_traitee_2.jpg", "img_1_traitee_3.jpg"]
        self.assertEqual(got, {"copied": 6, "fileName": None, "skipped": ["Photo introuvable dans le catalogue"]})
        self.assertEqual(self.files(), sorted(want))
        clip = self.bridge.clipboard()
        self.assertIsNone(clip["picture"])
        self.assertEqual(clip["files"], [os.path.join(self.folder, n) for n in want])

        got = self.call("photos_copy_to_clipboard", {"photoIds": ["n1", "ghost"], "mode": "processed"})
        self.assertEqual(got, {"copied": 1, "fileName": "img_1_traitee.jpg",
                               "skipped": ["Photo introuvable dans le catalogue"]})
        self.assertIsNone(self.bridge.clipboard()["picture"])
        got = self.call("photos_copy_to_clipboard", {"photoIds": ["n3"], "mode": "processed"})
        self.assertEqual(got, {"copied": 1, "fileName": "a_b__traitee.jpg", "skipped": []})
        self.assertEqual(self.bridge.clipboard()["picture"]["width"], 64)

    def test_original_copies(self):
        self.photo("o1", "o1.jpg", w=40, h=30)
        original = os.path.join(self.catalog, "media/patients/%s/sessions/%s/raw/o1.jpg" % (self.pid, self.sid))
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "stale.jpg"), "wb") as f:
            f.write(b"x")
        got = self.call("photo_copy_to_clipboard", {"photoId": "o1", "mode": "original"})
        self.assertEqual(got, {"fileName": "o1.jpg", "width": 40, "height": 30})
        self.assertEqual(self.bridge.clipboard()["files"], [original])
        self.assertEqual(self.files(), ["stale.jpg"])  # a single original copy leaves the folder alone
        got = self.call("photos_copy_to_clipboard", {"photoIds": ["o1", "o1"], "mode": "original"})
        self.assertEqual(got, {"copied": 2, "fileName": None, "skipped": []})
        self.assertEqual(self.bridge.clipboard(), {"files": [original, original], "picture": None})
        self.assertEqual(self.files(), [])
