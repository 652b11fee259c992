"""docs/everyday_tasks.md's trial on one machine, run as the page writes it: the program started
with the page's variables (free ports in place of 9101 and 9102), the page's Python run beside it,
the page's zelvio-vdds commands run with the same variables; what the page says comes out is held
against what came: the lines printed, the planche, the mirror's files, the tablet's port, the
simulator's reports. A page that drifts from the program fails here."""
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from page_trial import PageTrial
from zelvio_client import catalog_sql, jpeg_size

VDDS_EXE = os.environ.get("ZELVIO_VDDS_EXE", "zelvio-vdds")
PROGRAM = "build-release/zelvio/"


class Page(PageTrial):
    def __init__(self):
        super().__init__("everyday_tasks.md", "## Trying them on one machine")
        self.printed = self.block("planche ")
        self.vdds = self.block(PROGRAM + "zelvio-vdds")
        self.stage3_line, self.stage4_line = [b[0] for b in self.blocks if len(b) == 1]


class EverydayTasksOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        page = Page()
        trial = tempfile.mkdtemp(prefix="zelvio-e2e-everyday-")
        self.addCleanup(shutil.rmtree, trial, True)
        env, tablet_port = page.trial_env(trial)
        visit = os.path.join(trial, "Pictures", "visite")
        os.makedirs(visit)
        for name, colour in (("a.jpg", (200, 80, 40)), ("b.jpg", (40, 160, 90))):
            Image.new("RGB", (1200, 900), colour).save(os.path.join(visit, name), quality=85)

        run_env, printed_lines = page.run_beside_program(self, trial, env)
        want = [l.replace("/home/me", trial).replace("9101", str(tablet_port))
                for l in page.printed]
        self.assertEqual(printed_lines, want)

        # The planche holds both photos, side by side, under the name given.
        planche = want[0].split(" ", 2)[2]
        self.assertEqual(os.path.basename(planche), "bilan.jpg")
        with Image.open(planche) as im:
            self.assertEqual(im.size, (1600, 800))
            rgb = im.convert("RGB")
        colours = {rgb.getpixel((400, 400)), rgb.getpixel((1200, 400))}
        self.assertEqual(len(colours), 2, colours)
        # The mirror's files are the two views, as JPEGs.
        for name in ("01 - Face.jpg", "02 - Profil.jpg"):
            self.assertLessEqual(max(jpeg_size(os.path.join(trial, "Miroir", name))), 2048)
        catalog = os.path.join(trial, "Zelvio-essai")
        [(system, ext_id)] = catalog_sql(catalog, "SELECT external_system, external_id FROM patients")
        self.assertEqual((system, ext_id), ("vdds-simulateur", "4711"))

        # The practice software's side, each command as the page gives it.
        log = os.path.join(trial, ".local", "share", "fr.zelvio.desktop", "logs", "vdds.log")
        reports = []
        for command in page.vdds:
            if os.path.exists(log):
                os.remove(log)
            words = shlex.split(command)
            done = subprocess.run([VDDS_EXE] + words[1:], env=run_env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=240)
            with open(log, encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(done.returncode, 0, (command, text))
            reports.append(text)
        for command, text in zip(page.vdds[1:], reports[1:]):
            self.assertTrue(text.rstrip().endswith("VERDICT : OK"), (command, text))
        self.assertIn(page.stage3_line, reports[1])
        self.assertIn(page.stage4_line, reports[2])


if __name__ == "__main__":
    unittest.main()
