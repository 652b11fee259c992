"""Look matching through the real program: photos rendered as exported (on the machine's Vulkan
device, Mesa's software one where there is no GPU), reduced and matched to a reference."""
import os

import numpy
from PIL import Image

from zelvio_client import CatalogTestCase, CommandError

# The first render of a program compiles the GPU pipelines: slow on a software device.
TIMEOUT = 300


def scene(width, height):
    """A textured scene (soft blobs of colour over gradients), the same for every size."""
    y, x = numpy.mgrid[0:height, 0:width] / numpy.array([height, width])[:, None, None]
    rgb = numpy.stack([0.25 + 0.5 * x, 0.35 + 0.3 * y, 0.55 - 0.3 * x * y], axis=-1)
    rng = numpy.random.default_rng(7)
    for _ in range(40):
        cx, cy, r = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.03, 0.12)
        blob = numpy.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))[..., None]
        rgb = rgb * (1 - 0.7 * blob) + 0.7 * blob * rng.uniform(0.1, 0.9, 3)
    rgb += (0.04 * numpy.sin(x * 90) * numpy.cos(y * 70))[..., None]
    return numpy.clip(rgb, 0, 1)


def save(path, rgb, gains=(1, 1, 1)):
    """Writes the scene as a JPEG, with a colour cast of per-channel gains in linear light."""
    lin = numpy.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    lin = numpy.clip(lin * numpy.array(gains), 0, 1)
    out = numpy.where(lin <= 0.0031308, lin * 12.92, 1.055 * lin ** (1 / 2.4) - 0.055)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    Image.fromarray((out * 255 + 0.5).astype(numpy.uint8)).save(path, quality=95)


class LookMatchTest(CatalogTestCase):

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Look", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Teinte"}})
        cls.base = "media/patients/%s/sessions/%s/proxy" % (cls.pid, cls.sid)
        cls.pixels = scene(360, 240)
        cls.add("ref")
        cls.add("same")
        # 6000 K rendered under a 5000 K shot: a warm cast.
        cls.add("warm", gains=(1.0, 0.93, 0.78))
        cls.add("big", size=(1200, 800))
        cls.bridge.call("look_match_compute", {"referenceId": "ref", "targets": []},
                        timeout=TIMEOUT)

    @classmethod
    def add(cls, pho, gains=(1, 1, 1), size=None):
        rel = "%s/%s.jpg" % (cls.base, pho)
        pixels = cls.pixels if size is None else scene(*size)
        save(os.path.join(cls.catalog, rel), pixels, gains)
        cls.sql_static("INSERT INTO photos (id, session_id, proxy_path, width, height) "
                       "VALUES (?, ?, ?, ?, ?)", (pho, cls.sid, rel, *(size or (360, 240))))

    @classmethod
    def sql_static(cls, statement, params):
        from zelvio_client import catalog_sql
        return catalog_sql(cls.catalog, statement, params)

    def compute(self, reference, targets, **extra):
        return self.bridge.call("look_match_compute",
                                dict(referenceId=reference, targets=targets, **extra),
                                timeout=TIMEOUT)

    def progress(self, job):
        return [e["payload"] for e in list(self.bridge.all_events)
                if e["event"] == "look-match:progress" and e["payload"]["jobId"] == job]

    def test_same_pixels_need_nothing_and_a_warm_cast_is_cooled(self):
        same, warm = self.compute("ref", [{"photoId": "same"}, {"photoId": "warm"}],
                                  jobId="pair")
        self.assertEqual(list(same), ["photoId", "wb", "tone", "coherence", "recalage",
                                      "portee", "expositionExtreme", "erreur"])
        self.assertEqual(same["wb"], [5000, 0, 5000])
        self.assertEqual(same["tone"], [0, 0, 0, 0])
        self.assertTrue(same["coherence"]["coherent"])
        self.assertEqual(list(same["coherence"]), ["correlation", "echelle", "deformation",
                                                   "decalage", "rotation", "communPhoto",
                                                   "communReference", "coherent"])
        self.assertTrue(same["recalage"])
        self.assertIsNone(same["erreur"])
        self.assertIsNone(warm["erreur"])
        self.assertLess(warm["wb"][0], 4500)
        self.assertEqual(warm["wb"][2], 5000)
        self.assertEqual(self.progress("pair"), [{"jobId": "pair", "done": n, "total": 2}
                                                 for n in range(3)])

    def test_the_references_edits_are_rendered_and_the_targets_look_is_neutralised(self):
        edit = lambda pho, path, value: self.call("photo_add_edit", {
            "photoId": pho, "editType": "adjustment", "parameterPath": path,
            "parameterValue": value})
        # A reference warmed by its white balance, larger than the working size.
        edit("big", "wb", "[6500, 0, 5000]")
        # Targets whose own white balance and tone must not enter their render.
        edit("same", "wb", "[3000, 40, 5000]")
        edit("same", "tone", "[-1.5, 0, 0, 0]")
        edit("warm", "tone", "[0, 0, 12, -30]")
        try:
            [warmed] = self.compute("big", [{"photoId": "ref"}])
            neutral, handed_back = self.compute("ref", [{"photoId": "same"},
                                                        {"photoId": "warm"}])
        finally:
            for pho in ("big", "same", "warm"):
                self.call("photo_clear_adjustments", {"photoId": pho})
        self.assertIsNone(warmed["erreur"], warmed)
        self.assertGreater(warmed["wb"][0], 5500)
        self.assertTrue(warmed["coherence"]["coherent"])
        self.assertEqual(neutral["wb"], [5000, 0, 5000])
        self.assertEqual(neutral["tone"], [0, 0, 0, 0])
        self.assertEqual(handed_back["tone"][2:], [12, -30])

    def test_whole_command_failures(self):
        before = len(self.progress("lost"))
        with self.assertRaises(CommandError) as e:
            self.compute("ghost", [{"photoId": "same"}], jobId="lost")
        self.assertEqual(str(e.exception), "Photo introuvable dans le catalogue")
        self.assertEqual(len(self.progress("lost")), before)
        self.assertEqual(self.compute("ref", [], jobId="empty"), [])
        self.assertEqual(self.progress("empty"), [{"jobId": "empty", "done": 0, "total": 0}])
        with self.assertRaises(CommandError):
            self.compute("ref", [{"shotKelvin": 5000}])


if __name__ == "__main__":
    import unittest
    unittest.main()
