"""A photo's thumbnail and its export draw the same history alike: one flat-coloured photo per
edit, its thumbnail (through the thumbnail queue) and its export (rendered on the machine's
Vulkan device, Mesa's software device where there is no GPU) compared at the centre and in the
corners, and their grain compared pixel by pixel."""
import time

import numpy
from PIL import Image

from test_export_output import ExportRun
from zelvio_client import CatalogTestCase

# The first render of a program compiles the GPU pipelines: slow on a software device.
RENDER_TIMEOUT = 300
W, H = 400, 300
COLOUR = (150, 120, 100)

# Each case: the adjustments of one photo's history (parameterPath: value).
CASES = {
    "vignette darkening": {"vignetteAmount": -40},
    "vignette lightening": {"vignetteAmount": 40},
    "vignette every field": {"vignetteAmount": -60, "vignetteMidpoint": 30,
                             "vignetteRoundness": 40, "vignetteFeather": 20},
    "vignette at its usual values": {"vignetteAmount": -50, "vignetteMidpoint": 50,
                                     "vignetteRoundness": 50, "vignetteFeather": 50},
    "exposure": {"exposure": 0.4},
    "contrast and saturation": {"contrast": 40, "saturation": -60},
    "whites and blacks": {"whites": 20, "blacks": -30},
    "temperature and tint": {"temperature": 30, "tint": 30},
    "vibrance": {"vibrance": 50},
    "hsl": {"hsl.oranges.hue": 60, "hsl.oranges.saturation": 50},
    "dehaze": {"dehaze": 40},
    "colour grading": {"colorGrading.midtones.hue": 200, "colorGrading.midtones.saturation": 80,
                       "colorGrading.midtones.luminance": 60, "colorGrading.blending": 100},
}


def regions(path):
    """Mean colour of the centre and of the four corners, each an eighth of each side."""
    with Image.open(path) as im:
        px = numpy.asarray(im.convert("RGB"), dtype=float)
    h, w = px.shape[:2]
    bh, bw = h // 8, w // 8
    corners = [px[:bh, :bw], px[:bh, -bw:], px[-bh:, :bw], px[-bh:, -bw:]]
    centre = px[h // 2 - bh // 2:h // 2 + bh // 2, w // 2 - bw // 2:w // 2 + bw // 2]
    return (px.shape[:2], centre.reshape(-1, 3).mean(0),
            numpy.mean([c.reshape(-1, 3).mean(0) for c in corners], 0))


class ThumbnailMatchesExportTest(ExportRun, CatalogTestCase):
    names = ("Morel", "Iris", "Retouches")
    app_env = {"LP_NUM_THREADS": "4"}

    def thumbnails(self, photos):
        for pho in photos:
            self.bridge.call("regenerate_photo_thumbnail", {"photoId": pho, "force": True})
        paths, deadline = {}, time.time() + RENDER_TIMEOUT
        while len(paths) < len(photos):
            self.assertLess(time.time(), deadline, "thumbnails made: %r" % paths)
            for m in self.bridge.all_events:
                if m["event"] == "thumbnail-generated" and m["payload"]["photoId"] in photos:
                    paths[m["payload"]["photoId"]] = m["payload"]["cachedThumbnailPath"]
            time.sleep(0.05)
        return paths

    def rendered(self, cases, folder):
        """Per case name, its photo's thumbnail and export item."""
        flat = numpy.empty((H, W, 3))
        flat[:] = COLOUR
        photos = {}
        for name, edits in cases.items():
            pho = self.put("%s%02d" % (folder, len(photos)), w=W, h=H, pixels=flat)
            for path, value in edits.items():
                self.bridge.call("photo_add_edit", {
                    "photoId": pho, "editType": "adjustment", "parameterPath": path,
                    "parameterValue": str(value)})
            photos[name] = pho
        thumbs = self.thumbnails(list(photos.values()))
        items = {i["photoId"]: i for i in self.export(list(photos.values()), folder,
                                                      scaleValue=W)}
        for pho in photos.values():
            self.assertEqual(items[pho]["status"], "completed", items[pho])
        return {name: (thumbs[pho], items[pho]["outputPath"]) for name, pho in photos.items()}

    def test_each_edit_draws_in_the_thumbnail_as_in_the_export(self):
        for name, (thumb, export) in self.rendered(CASES, "cases").items():
            with self.subTest(name):
                size, t_centre, t_corners = regions(thumb)
                self.assertEqual(size, (H, W))
                _, e_centre, e_corners = regions(export)
                figures = {"thumbnail": (t_centre.round(), t_corners.round()),
                           "export": (e_centre.round(), e_corners.round())}
                # The edit shows, at the centre or in the corners.
                self.assertGreater(max(numpy.abs(e_centre - COLOUR).max(),
                                       numpy.abs(e_corners - COLOUR).max()), 10, figures)
                # JPEG and the two renders' rounding: a few levels of 255.
                self.assertLess(numpy.abs(t_centre - e_centre).max(), 6, figures)
                self.assertLess(numpy.abs(t_corners - e_corners).max(), 6, figures)

    def test_the_grain_is_the_same_grain(self):
        """The grain is drawn from the frame's coordinates: at one size the thumbnail's and the
        export's patterns are one, at two sizes they are unrelated."""
        cases = {"no size given": {"grainAmount": 80},
                 "size 0": {"grainAmount": 80, "grainSize": 0},
                 "size 25": {"grainAmount": 80, "grainSize": 25}}
        for name, pair in self.rendered(cases, "grain").items():
            with self.subTest(name):
                thumb, export = (numpy.asarray(Image.open(p).convert("L"), dtype=float)
                                 for p in pair)
                self.assertGreater(export.std(), 2)  # the grain shows
                r = numpy.corrcoef(thumb.ravel(), export.ravel())[0, 1]
                self.assertGreater(r, 0.9, "stddev %.2f / %.2f" % (thumb.std(), export.std()))


if __name__ == "__main__":
    import unittest
    unittest.main()
