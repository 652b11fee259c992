"""docs/hot_folder.md's trial on one machine, run as the page writes it (free ports in place of
9101 and 9102), with the waits of the program as it ships (no time scale). What the page says
comes out is held against what came: each picture's events, what was imported and what stayed;
the seconds, which vary, against the waits the page gives for each kind of file."""
import os
import re
import shutil
import tempfile
import unittest

from PIL import Image

from page_trial import PageTrial

SECONDS = re.compile(r" \((\d+) s\)$")


class HotFolderOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        page = PageTrial("hot_folder.md", "## Trying it on one machine")
        printed = page.block("deplacee.jpg ")

        trial = tempfile.mkdtemp(prefix="zelvio-e2e-hotfolder-")
        self.addCleanup(shutil.rmtree, trial, True)
        env, _ = page.trial_env(trial)
        scan = os.path.join(trial, "Pictures", "scan")
        os.makedirs(scan)
        for name, colour in (("face.jpg", (200, 80, 40)), ("panoramique.png", (90, 90, 90)),
                             ("radio.tif", (30, 30, 30))):
            Image.new("RGB", (1200, 900), colour).save(os.path.join(scan, name))

        _, got = page.run_beside_program(self, trial, env)
        log = "\n".join(l for l in page.app.log_text().splitlines() if "Hot Folder" in l)
        self.assertEqual([SECONDS.sub("", l) for l in got], [SECONDS.sub("", l) for l in printed],
                         log[-6000:])
        took = {l.split()[0]: int(SECONDS.search(l).group(1)) for l in got if SECONDS.search(l)}
        # The page's waits: a JPEG at once, a PNG some 6 s and a TIFF some 11 s after their
        # writing (rounded down by a second at most); an import under load may add to each.
        for shorter, longer in (("face.jpg", "panoramique.png"), ("panoramique.png", "radio.tif")):
            self.assertLess(took[shorter], took[longer], (took, log[-6000:]))
        self.assertGreaterEqual(took["panoramique.png"], 5, took)
        self.assertGreaterEqual(took["radio.tif"], 10, took)


if __name__ == "__main__":
    unittest.main()
