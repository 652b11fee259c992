"""docs/editing.md's trial on one machine, run as the page writes it (free ports in place of 9101
and 9102), on a photo of two flat greys. What the page says comes out is held against what came:
the lines printed, and the exported file measured: mirrored, each channel's light multiplied as
the page's units say (exposure 0.8 one stop, the white balance's gains), the undone contrast
not drawn (both greys gain alike)."""
import os
import shutil
import tempfile
import unittest

from PIL import Image

from page_trial import PageTrial

LEFT, RIGHT = 60, 140  # the photo's two greys, in sRGB levels


def linear(level):
    c = level / 255
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def mean_rgb(im, cx, cy, half=40):
    """The mean of each channel over a square around (cx, cy)."""
    box = im.crop((cx - half, cy - half, cx + half, cy + half))
    n = (2 * half) ** 2
    return [sum(band.getdata()) / n for band in box.split()]


class EditingOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_its_units_hold(self):
        page = PageTrial("editing.md", "## Trying it on one machine")
        printed = page.block("0 adjustment exposure")
        gains = page.text[page.text.index("3. Open"):]
        self.assertIn("green ×2.04 and blue ×2 with the white balance, red ×2.8", gains)

        trial = tempfile.mkdtemp(prefix="zelvio-e2e-editing-")
        self.addCleanup(shutil.rmtree, trial, True)
        env, _ = page.trial_env(trial)
        visit = os.path.join(trial, "Pictures", "visite")
        os.makedirs(visit)
        photo = Image.new("RGB", (1200, 900), (LEFT,) * 3)
        photo.paste((RIGHT,) * 3, (600, 0, 1200, 900))
        photo.save(os.path.join(visit, "face.jpg"), quality=95)
        with Image.open(os.path.join(visit, "face.jpg")) as im:
            source = im.convert("RGB")

        _, printed_lines = page.run_beside_program(self, trial, env)
        self.assertEqual(printed_lines, printed)

        exported = os.path.join(trial, printed[-1].split(" ")[-1])
        with Image.open(exported) as im:
            out = im.convert("RGB")
        w, h = out.size
        self.assertEqual(w * 3, h * 4, out.size)
        # Mirrored: the light grey is now on the left. Each channel gains what the page says,
        # on both greys alike (a contrast drawn would gain the two differently).
        want = (2 * 1.401, 2 * 1.019, 2.0)
        for x, grey in ((w // 4, RIGHT), (3 * w // 4, LEFT)):
            got = mean_rgb(out, x, h // 2)
            before = mean_rgb(source, 1200 - 1200 * x // w, 450)
            for channel, value, level, gain in zip("RGB", got, before, want):
                with self.subTest(grey=grey, channel=channel):
                    measured = linear(value) / linear(level)
                    self.assertAlmostEqual(measured / gain, 1, delta=0.05,
                                           msg="×%.3f for ×%.3f" % (measured, gain))


if __name__ == "__main__":
    unittest.main()
