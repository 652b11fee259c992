"""The eye-detection command through the real program, without a face model and with small
models built by face_models.py in the program's resource folder."""
import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

import face_models
from zelvio_client import App, CommandError


class FaceDetectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelvio-e2e-faces-")
        cls.resources = os.path.join(cls.dir, "resources")
        os.makedirs(cls.resources)
        cls.app = App(env={"ZELVIO_RESOURCE_DIR": cls.resources})
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def jpeg(self, name, size):
        path = os.path.join(self.dir, name)
        Image.new("RGB", size, (130, 110, 100)).save(path, quality=90)
        return path

    def detect(self, path):
        return self.bridge.call("anonymize_detect_eyes", {"imagePath": path})

    def error(self, args):
        with self.assertRaises(CommandError) as e:
            self.bridge.call("anonymize_detect_eyes", args)
        return str(e.exception)

    def test_eye_detection(self):
        photo = self.jpeg("photo.jpg", (1000, 800))
        # Without a model: no regions, the true size, and the search logged on every call.
        for _ in range(2):
            answer = self.detect(photo)
            self.assertEqual(list(answer), ["aiAvailable", "regions", "imageWidth", "imageHeight"])
            self.assertEqual(answer, {"aiAvailable": False, "regions": [], "imageWidth": 1000,
                                      "imageHeight": 800})
        self.app.wait_log("L'alignement et l'anonymisation automatiques ne seront pas disponibles.")
        self.assertEqual(self.app.log_text().count("Modèle de détection faciale non trouvé: "), 2)

        # Stored turned by an orientation tag: the stored grid is used.
        turned = self.jpeg("turned.jpg", (600, 400))
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", turned],
                       check=True)
        self.assertEqual(self.detect(turned)["imageWidth"], 600)

        missing = os.path.join(self.dir, "absent.jpg")
        self.assertEqual(self.error({"imagePath": missing}),
                         "Ouverture image échouée: No such file or directory (os error 2)")
        raw = os.path.join(self.dir, "shot.cr2")
        with open(raw, "wb") as f:
            f.write(b"II*\x00 not really a raw file")
        self.assertTrue(self.error({"imagePath": raw}).startswith("Décodage image échoué: "))
        self.assertIn("missing required key imagePath", self.error({}))

        # A model copied into the resource folder is used by the next call.
        models = os.path.join(self.resources, "models")
        os.makedirs(models)
        face_models.write(os.path.join(models, "face_detector.onnx"), {"candidates": [
            # 200 x 100 at (50, 40): the band from 18 % to 56 % of its height.
            {"score": 0.8, "box": [0.05, 0.05, 0.25, 0.175]},
            # Reaching past the right edge: cut there.
            {"score": 0.95, "box": [0.9, 0.5, 1.1, 0.6]},
            {"score": 0.5, "box": [0.4, 0.4, 0.6, 0.6]},
        ]})
        answer = self.detect(photo)
        self.assertTrue(answer["aiAvailable"])
        regions = answer["regions"]
        self.assertEqual(len(regions), 2)
        self.assertEqual(list(regions[0]), ["x", "y", "w", "h", "confidence", "source"])
        edge, face = regions
        self.assertAlmostEqual(edge["confidence"], 0.95, places=6)
        self.assertAlmostEqual(edge["x"], 900, places=3)
        self.assertAlmostEqual(edge["w"], 100, places=3)
        self.assertAlmostEqual(face["x"], 50, places=3)
        self.assertAlmostEqual(face["y"], 58, places=3)
        self.assertAlmostEqual(face["w"], 200, places=3)
        self.assertAlmostEqual(face["h"], 38, places=3)
        self.assertEqual(face["source"], "ai")
        self.app.wait_log("Chargement du modèle de détection faciale (Ultra-Light MIT): " +
                          os.path.join(models, "face_detector.onnx"))


if __name__ == "__main__":
    unittest.main()
