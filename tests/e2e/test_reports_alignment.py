"""Before/after alignment through the real program, on photo files of a fixture catalogue."""
import io
import os
import uuid

from PIL import Image

from zelvio_client import CatalogTestCase


class AlignmentTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Roux", "prenom": "Paul"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "A"}})
        cls.base = "media/patients/%s/sessions/%s" % (cls.pid, cls.sid)

    def photo(self, pho, size, ext="jpg", stored=None):
        rel = "%s/proxy/%s.%s" % (self.base, pho, ext)
        path = os.path.join(self.catalog, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        Image.new("RGB", size, (128, 128, 128)).save(path, format="JPEG" if ext in ("jpg", "dat") else "PNG")
        self.sql("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES (?, ?, ?, ?)",
                 (pho, self.sid, rel if stored is None else stored, pho + "." + ext))
        return path

    @property
    def aligned(self):
        return os.path.join(self.catalog, self.base, "aligned")

    def test_align_images(self):
        self.photo("b1", (320, 240))
        after = self.photo("a1", (160, 100))
        got = self.call("comparison_align_images", {"beforeId": "b1", "afterId": "a1", "method": "auto"})
        out = os.path.join(self.aligned, "aligned_b1_a1.jpg")
        self.assertEqual(got, {"alignedPath": out, "confidence": 0.0, "method": "color_auto",
                               "offset": {"x": 0.0, "y": 0.0}, "scale": 1.0, "rotation": 0.0, "success": True})
        self.assertEqual(Image.open(out).size, (320, 240))
        self.photo("raw1", (10, 10), ext="dat")
        cases = [
            ({"beforeId": "ghost", "afterId": "a1"}, "Photo 'avant' non trouvée: Query returned no rows"),
            ({"beforeId": "b1", "afterId": "ghost"}, "Erreur chargement photo 'après': Query returned no rows"),
            ({"beforeId": "raw1", "afterId": "a1"}, "Erreur chargement image avant: "),
            ({"beforeId": "b1", "afterId": "raw1"}, "Erreur chargement image après: "),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                self.assertTrue(self.error("comparison_align_images", dict(args, method="m")).startswith(message))
        self.sql("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES (?, ?, ?, 'e.jpg')",
                 ("x/../../../evil", self.sid, self.base + "/proxy/a1.jpg"))
        self.assertEqual(self.error("comparison_align_images",
                                    {"beforeId": "b1", "afterId": "x/../../../evil", "method": "m"}),
                         "Identifiant de photo invalide : x/../../../evil")
        self.assertEqual(sorted(os.listdir(self.aligned)), ["aligned_b1_a1.jpg"])
        self.sql("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES ('empty', ?, '', 'e')",
                 (self.sid,))
        self.assertEqual(self.error("comparison_align_images", {"beforeId": "empty", "afterId": "a1", "method": "m"}),
                         "Impossible de déterminer le répertoire du catalogue")
        self.assertTrue(os.path.exists(after))

    def test_align_with_landmarks(self):
        before = self.photo("lb", (200, 100))
        after = self.photo("la", (100, 50))
        pts = {"incisorLeft": {"x": 40, "y": 50}, "incisorRight": [60, 50],
               "canineLeft": {"x": 30.0, "y": 60, "extra": 1}, "canineRight": {"x": 70, "y": 60}}
        args = {"beforePath": before, "afterPath": after, "landmarksBefore": pts, "landmarksAfter": pts}
        got = self.call("comparison_align_with_landmarks", args)
        self.assertEqual(got["method"], "landmarks")
        self.assertEqual(got["originalPath"], before)
        self.assertAlmostEqual(got["scale"], 2.0)
        self.assertAlmostEqual(got["rotation"], 0.0)
        self.assertAlmostEqual(got["confidence"], 1.0)
        self.assertAlmostEqual(got["offset"]["x"], 50.0)
        self.assertEqual(got["transform"], {"translateX": got["offset"]["x"], "translateY": got["offset"]["y"],
                                            "scale": got["scale"], "rotation": got["rotation"]})
        name = os.path.basename(got["alignedPath"])
        self.assertTrue(name.startswith("aligned_landmarks_") and name.endswith(".jpg"))
        uuid.UUID(name[len("aligned_landmarks_"):-4], version=4)
        self.assertEqual(Image.open(got["alignedPath"]).size, (200, 100))
        again = self.call("comparison_align_with_landmarks", args)
        self.assertNotEqual(again["alignedPath"], got["alignedPath"])
        missing = dict(pts, canineRight=None)
        self.assertEqual(self.error("comparison_align_with_landmarks", dict(args, landmarksAfter=missing)),
                         "Tous les points de repère doivent être définis")
        self.assertEqual(self.error("comparison_align_with_landmarks",
                                    dict(args, landmarksBefore=[None, None, None])),
                         "invalid args `landmarksBefore` for command `comparison_align_with_landmarks`: "
                         "invalid length 3, expected struct LandmarkSet with 4 elements")
        self.assertTrue(self.error("comparison_align_with_landmarks",
                                   dict(args, afterPath=after + ".missing")).startswith("Erreur chargement image après: "))
