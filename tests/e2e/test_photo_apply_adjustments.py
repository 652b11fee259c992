"""Deriving an adjusted photo through the real program: a JPEG imported into a session, rendered
with adjustments into a new proxy and thumbnail, on the machine's Vulkan device (Mesa's software
device where there is no GPU) and with no Vulkan driver at all."""
import os
import shutil
import subprocess
import tempfile
import unittest

from zelvio_client import CatalogTestCase, jpeg_size

CONVERT = "/usr/bin/convert"  # ImageMagick itself, not a stand-in earlier on PATH
ANSWER_KEYS = ["success", "id", "parentId", "width", "height", "proxyPath", "thumbPath",
               "originalFilename", "sessionId"]
# The first render of a program compiles the GPU pipelines: slow on a software device.
RENDER_TIMEOUT = 300



def decoded_size_and_mean(path):
    """The size ImageMagick decodes and the mean level (0..1) of the picture."""
    out = subprocess.run([CONVERT, path, "-format", "%w %h %[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True).stdout.split()
    return (int(out[0]), int(out[1])), float(out[2])


class AdjustmentsScenario:
    """The command's behaviour, run by a subclass on one kind of GPU set-up."""

    expect_gpu = None  # whether the GPU's result is used

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Ajuste", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.inbox = tempfile.mkdtemp(prefix="zelvio-adjust-in-")
        # A 600 x 400 landscape picture, stored turned (orientation 6) like a camera's portrait.
        src = os.path.join(cls.inbox, "Sourire.jpg")
        subprocess.run([CONVERT, "-size", "600x400", "gradient:navy-orange",
                        "-fill", "white", "-draw", "rectangle 40,40 200,160",
                        "-quality", "95", src], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-Orientation#=6", src],
                       check=True)
        photos = cls.bridge.call("ingest_import_files", {"paths": [src], "patientId": cls.pid,
                                                         "sessionId": cls.sid}, timeout=120)
        assert len(photos) == 1, photos
        cls.source = photos[0]["id"]
        cls.bridge.call("photo_set_rating", {"photoId": cls.source, "rating": 4})

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if hasattr(cls, "inbox"):
            shutil.rmtree(cls.inbox, ignore_errors=True)

    def params(self, photo_id, **values):
        p = {"photoId": photo_id, "brightness": 20, "contrast": 10, "saturation": 0,
             "highlights": 0, "shadows": 0, "gamma": 1, "exposure": 0.5, "vignetteAmount": -30}
        p.update(values)
        return p

    def apply(self, photo_id, **values):
        return self.bridge.call("photo_apply_adjustments",
                                {"params": self.params(photo_id, **values)},
                                timeout=RENDER_TIMEOUT)

    def row(self, pho, *columns):
        return self.sql("SELECT %s FROM photos WHERE id = ?" % ", ".join(columns), (pho,))[0]

    def test_derived_photo_rows_files_and_road(self):
        before = self.row(self.source, "raw_path", "proxy_path", "thumb_path", "width", "height",
                          "orientation", "rating", "original_filename")
        stdout_before = len(self.app.stdout())
        answer = self.apply(self.source)

        self.assertEqual(list(answer), ANSWER_KEYS)
        new = answer["id"]
        self.assertRegex(new, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        base = "media/patients/%s/sessions/%s/" % (self.pid, self.sid)
        self.assertEqual(answer, {
            "success": True, "id": new, "parentId": self.source, "width": 400, "height": 600,
            "proxyPath": os.path.join(self.catalog, base + "proxy/" + new + "_edit.jpg"),
            "thumbPath": os.path.join(self.catalog, base + "thumbs/" + new + "_edit.jpg"),
            "originalFilename": "Sourire_edit.jpg", "sessionId": self.sid})
        self.assertEqual(
            self.row(new, "session_id", "parent_id", "raw_path", "proxy_path", "thumb_path",
                     "original_filename", "mime_type", "width", "height", "orientation", "rating",
                     "sync_status", "current_sequence", "sha256_proxy"),
            (self.sid, self.source, "", base + "proxy/" + new + "_edit.jpg",
             base + "thumbs/" + new + "_edit.jpg", "Sourire_edit.jpg", "image/jpeg", 400, 600, 1,
             4, "pending", -1, None))
        # The files are upright, fitted and carry the adjustments; the source is untouched.
        proxy_size, proxy_mean = decoded_size_and_mean(answer["proxyPath"])
        self.assertEqual(proxy_size, (400, 600))
        self.assertEqual(jpeg_size(answer["proxyPath"]), (400, 600))
        self.assertEqual(decoded_size_and_mean(answer["thumbPath"])[0], (200, 300))
        _, source_mean = decoded_size_and_mean(os.path.join(self.catalog, before[1]))
        self.assertGreater(proxy_mean, source_mean + 0.05)
        self.assertEqual(self.row(self.source, "raw_path", "proxy_path", "thumb_path", "width",
                                  "height", "orientation", "rating", "original_filename"), before)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photo_adjustments_history "
                                  "WHERE photo_id = ?", (new,)), [(0,)])

        out = self.app.stdout()[stdout_before:]
        self.assertIn("[ImageProcessing] Décodage 400x600: ", out)
        self.assertIn("[ImageProcessing] CPU Adjustments: ", out)
        self.assertIn("[ImageProcessing] Proxy 400x600: ", out)
        self.assertIn("[ImageProcessing] Thumb 200x300: ", out)
        if self.expect_gpu:
            self.assertIn("[GPU] Processeur initialisé, traitement 400x600 (0.2 MP)\n", out)
            self.assertIn("[GPU] Traitement réussi: ", out)
            self.assertIn("(GPU: true)\n", out)
        else:
            self.assertIn("[GPU] Non disponible, fallback CPU\n", out)
            self.assertNotIn("[GPU] Processeur initialisé", out)
            self.assertIn("(GPU: false)\n", out)

    def test_twice_gives_two_derived_photos(self):
        first = self.apply(self.source, grainSize=60)
        second = self.apply(self.source)
        self.assertNotEqual(first["id"], second["id"])
        self.assertNotEqual(first["proxyPath"], second["proxyPath"])
        for answer in (first, second):
            self.assertTrue(os.path.isfile(answer["proxyPath"]))
            self.assertTrue(os.path.isfile(answer["thumbPath"]))
            self.assertEqual(self.row(answer["id"], "parent_id"), (self.source,))

    def test_source_without_its_original_is_rendered_from_its_proxy(self):
        # A turned RAW photo whose original was removed: its upright 300 x 200 proxy is what is
        # left, and it must not be turned a second time.
        base = "media/patients/%s/sessions/%s/" % (self.pid, self.sid)
        pho = "nef-sans-original"
        proxy = os.path.join(self.catalog, base, "proxy", pho + ".jpg")
        subprocess.run([CONVERT, "-size", "300x200", "gradient:gray20-gray60", proxy], check=True)
        self.sql("INSERT INTO photos (id, session_id, raw_path, proxy_path, thumb_path, "
                 "original_filename, mime_type, width, height, orientation, rating) "
                 "VALUES (?, ?, ?, ?, ?, 'IMG_0042.NEF', 'image/x-nikon-nef', 6000, 4000, 6, 2)",
                 (pho, self.sid, base + "raw/" + pho + ".nef", base + "proxy/" + pho + ".jpg",
                  base + "thumbs/" + pho + ".jpg"))
        answer = self.apply(pho, brightness=0, contrast=0, exposure=0, vignetteAmount=0,
                            shadows=40)
        self.assertEqual((answer["width"], answer["height"], answer["originalFilename"]),
                         (300, 200, "IMG_0042_edit.jpg"))
        self.assertEqual(self.row(answer["id"], "width", "height", "mime_type", "rating",
                                  "orientation", "raw_path"),
                         (300, 200, "image/jpeg", 2, 1, ""))
        self.assertEqual(jpeg_size(answer["thumbPath"]), (300, 200))

    def test_refusals(self):
        count = self.sql("SELECT COUNT(*) FROM photos")
        no_gamma = self.params(self.source)
        del no_gamma["gamma"]
        self.assertEqual(self.error("photo_apply_adjustments", {"params": no_gamma}),
                         "invalid args `params` for command `photo_apply_adjustments`: "
                         "missing field `gamma`")
        self.assertEqual(self.error("photo_apply_adjustments",
                                    {"params": self.params("inconnue")}),
                         "Photo non trouvée: Query returned no rows")
        self.sql("INSERT INTO photos (id, session_id, raw_path) VALUES ('sans-proxy', ?, ?)",
                 (self.sid, self.row(self.source, "raw_path")[0]))
        self.assertEqual(self.error("photo_apply_adjustments",
                                    {"params": self.params("sans-proxy")}),
                         "Impossible de déterminer le dossier proxy")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photos"),
                         [(count[0][0] + 1,)])  # only the row written here


class ApplyAdjustmentsOnGpuTest(AdjustmentsScenario, CatalogTestCase):
    expect_gpu = True


class ApplyAdjustmentsWithoutGpuTest(AdjustmentsScenario, CatalogTestCase):
    expect_gpu = False
    app_env = {"VK_ICD_FILENAMES": "/nonexistent/no_icd.json",
               "VK_DRIVER_FILES": "/nonexistent/no_icd.json"}


if __name__ == "__main__":
    unittest.main()
