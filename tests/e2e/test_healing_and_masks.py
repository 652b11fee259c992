"""Spot-source search and the local-mask commands, through the real program's bridge, on image
files drawn and read back with Pillow."""
import base64
import io
import os
import shutil
import tempfile
import unittest

from PIL import Image

from zelvio_client import App, CommandError


def lab_of(*rgb):
    """CIE L*a*b* (D65) of an 8-bit sRGB colour, computed here in double precision."""
    lin = [v / 255 / 12.92 if v / 255 <= 0.04045 else ((v / 255 + 0.055) / 1.055) ** 2.4
           for v in rgb]
    r, g, b = lin
    x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 0.13793103 for t in (x, y, z)]
    return [116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])]


def close(a, b, tol):
    return len(a) == len(b) and all(abs(x - y) <= tol for x, y in zip(a, b))


class HealingAndMasksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelvio-e2e-masks-")
        cls.app = App()
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def image(self, name, size, colour):
        path = os.path.join(self.dir, name)
        Image.new("RGB", size, colour).save(path)
        return path

    def error(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.bridge.call(cmd, args)
        return str(e.exception)

    def preview(self, path, mask, contour=None):
        args = {"proxyPath": path, "mask": mask}
        if contour is not None:
            args["contour"] = contour
        url = self.bridge.call("local_mask_preview", args)
        prefix = "data:image/png;base64,"
        self.assertTrue(url.startswith(prefix))
        img = Image.open(io.BytesIO(base64.b64decode(url[len(prefix):], validate=True)))
        self.assertEqual(img.mode, "RGBA")
        return img

    def test_healing_find_source(self):
        flat = self.image("flat.png", (400, 400), (128, 128, 128))
        # A uniform image: the first offset of the scan that fits, (-60, -60) from the centre.
        answer = self.bridge.call("healing_find_source", {
            "proxyPath": flat, "spots": [{"x": 0.9, "y": 0.9, "r": 0.02, "sx": 0.1, "sy": 0.1}],
            "x": 0.5, "y": 0.5, "r": 0.025})
        self.assertEqual(list(answer), ["x", "y", "r", "sx", "sy"])
        self.assertAlmostEqual(answer["sx"], 0.35, places=6)
        self.assertAlmostEqual(answer["sy"], 0.35, places=6)
        self.assertAlmostEqual(answer["r"], 0.025, places=6)
        # Spots that fit nowhere keep source = target: too large, or placed in pixels where
        # fractions of the picture are read (outside it).
        for x, y, r in ((0.5, 0.5, 0.4), (300, 200, 0.02), (-0.2, 0.5, 0.02)):
            answer = self.bridge.call("healing_find_source", {
                "proxyPath": flat, "spots": [], "x": x, "y": y, "r": r})
            self.assertEqual((answer["sx"], answer["sy"]), (answer["x"], answer["y"]), (x, y, r))
            self.assertAlmostEqual(answer["sx"], x, places=4)
        missing = os.path.join(self.dir, "absent.jpg")
        self.assertEqual(
            self.error("healing_find_source",
                       {"proxyPath": missing, "spots": [], "x": 0.5, "y": 0.5, "r": 0.1}),
            "lecture %s: No such file or directory (os error 2)" % missing)
        self.assertIn("missing required key spots",
                      self.error("healing_find_source", {"proxyPath": flat, "x": 0, "y": 0, "r": 0}))

    def test_hsl_presence(self):
        red = self.image("red.png", (64, 48), (255, 0, 0))
        bands = self.bridge.call("local_hsl_presence", {"proxyPath": red})
        self.assertEqual(len(bands), 8)
        self.assertTrue(close(bands, [0.783, 0.125, 0, 0, 0, 0, 0, 0.092], 0.001), bands)
        green = self.image("green.png", (64, 48), (0, 255, 0))
        self.assertAlmostEqual(self.bridge.call("local_hsl_presence", {"proxyPath": green})[3],
                               0.997, places=3)
        grey = self.image("grey.png", (64, 48), (120, 120, 120))
        self.assertEqual(self.bridge.call("local_hsl_presence", {"proxyPath": grey, "mask": None}),
                         [0] * 8)
        # A mask whose plane is empty weighs every pixel 0.
        self.assertEqual(self.bridge.call("local_hsl_presence",
                                          {"proxyPath": red, "mask": {"kind": "brush"}}), [0] * 8)

    def test_mask_preview(self):
        for size in ((800, 600), (4000, 3000)):
            path = self.image("p%d.png" % size[0], size, (90, 60, 40))
            img = self.preview(path, {"strokes": [{"pts": [0.5, 0.5], "r": 0.1, "hardness": 1}]})
            self.assertEqual(img.size, (1024, 768))
            self.assertEqual(img.getpixel((512, 384)), (34, 197, 94, 150))
            self.assertEqual(img.getpixel((10, 10)), (34, 197, 94, 0))
        # An inverted empty mask with its contour: only the inner border of the image is yellow.
        small = self.image("small.png", (512, 256), (10, 10, 10))
        img = self.preview(small, {"kind": "brush", "invert": True}, contour=True)
        self.assertEqual(img.size, (1024, 512))
        data = img.load()
        for x, y in ((0, 0), (1023, 0), (500, 511), (0, 300)):
            self.assertEqual(data[x, y], (255, 204, 0, 255))
        for x, y in ((1, 1), (512, 256), (1022, 510)):
            self.assertEqual(data[x, y], (0, 0, 0, 0))
        yellow = sum(1 for p in img.getdata() if p == (255, 204, 0, 255))
        self.assertEqual(yellow, 2 * 1024 + 2 * 510)
        self.assertIn("missing required key mask",
                      self.error("local_mask_preview", {"proxyPath": small}))
        missing = os.path.join(self.dir, "none.png")
        self.assertTrue(self.error("local_mask_preview", {"proxyPath": missing, "mask": {}})
                        .startswith("lecture de %s : " % missing))

    def test_pick_color(self):
        path = self.image("pick.png", (400, 300), (200, 40, 40))
        lab = self.bridge.call("local_mask_pick_color", {"proxyPath": path, "x": 0.5, "y": 0.5})
        self.assertTrue(close(lab, lab_of(200, 40, 40), 1e-3), lab)
        self.assertEqual(self.bridge.call("local_mask_pick_color",
                                          {"proxyPath": path, "x": 2, "y": 0.5}), [50, 0, 0])
        # The proxy rewritten in place is read anew.
        Image.new("RGB", (400, 300), (255, 255, 255)).save(path)
        lab = self.bridge.call("local_mask_pick_color", {"proxyPath": path, "x": 0.5, "y": 0.5})
        self.assertAlmostEqual(lab[0], 100, places=2)


if __name__ == "__main__":
    unittest.main()
