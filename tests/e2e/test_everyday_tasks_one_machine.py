"""docs/everyday_tasks.md's trial on one machine, run as the page writes it: the program started
with the page's variables (free ports in place of 9101 and 9102), the page's Python run beside it,
the page's zelvio-vdds commands run with the same variables; what the page says comes out is held
against what came: the lines printed, the planche, the mirror's files, the tablet's port, the
simulator's reports. A page that drifts from the program fails here."""
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import textwrap
import unittest

from PIL import Image

from ports import free_port
from zelvio_client import App, catalog_sql, jpeg_size

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.path.join(ROOT, "docs", "everyday_tasks.md")
VDDS_EXE = os.environ.get("ZELVIO_VDDS_EXE", "zelvio-vdds")
PROGRAM = "build-release/zelvio/"


def indented_blocks(text):
    """Each indented (code) block of a list item: its lines, dedented."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("       ") and line.strip():
            current.append(line.strip())
        elif current and not line.strip():
            continue
        elif current:
            blocks.append(current)
            current = []
    return blocks


class Page:
    def __init__(self):
        with open(PAGE, encoding="utf-8") as f:
            text = f.read()
        trial = text[text.index("## Trying them on one machine"):]
        blocks = indented_blocks(re.sub(r"```python\n.*?```", "", trial, flags=re.S))
        [start] = [b for b in blocks if b[0].startswith("trial=")]
        self.start = " ".join(l.rstrip("\\").strip() for l in start)
        self.code = textwrap.dedent(re.search(r"```python\n(.*?)```", trial, re.S).group(1))
        [self.printed] = [b for b in blocks if b[0].startswith("planche ")]
        [self.vdds] = [b for b in blocks if b[0].startswith(PROGRAM + "zelvio-vdds")]
        self.stage3_line, self.stage4_line = [b[0] for b in blocks if len(b) == 1]

    def variables(self, trial):
        """The `env` assignments of the start command, for that trial folder."""
        words = shlex.split(self.start.split(" env ", 1)[1].replace("$trial", trial))
        return dict(w.split("=", 1) for w in words if "=" in w and not w.startswith("-"))


class EverydayTasksOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        page = Page()
        trial = tempfile.mkdtemp(prefix="zelvio-e2e-everyday-")
        self.addCleanup(shutil.rmtree, trial, True)
        with open(os.path.join(trial, "machine-id"), "w") as f:
            f.write(os.urandom(16).hex())
        env = page.variables(trial)
        self.assertEqual(env["ZELVIO_MOBILE_SERVER_BIND"], "127.0.0.1:9101")
        tablet_port = free_port()
        env["ZELVIO_MOBILE_SERVER_BIND"] = "127.0.0.1:%d" % tablet_port
        env["ZELVIO_CAPTURE_TOKEN_PORT"] = str(free_port(socket.SOCK_DGRAM))
        env["ZELVIO_CAPTURE_TOKEN_BIND"] = "127.0.0.1"
        visit = os.path.join(trial, "Pictures", "visite")
        os.makedirs(visit)
        for name, colour in (("a.jpg", (200, 80, 40)), ("b.jpg", (40, 160, 90))):
            Image.new("RGB", (1200, 900), colour).save(os.path.join(visit, name), quality=85)

        app = App(root=trial, default_bridge=True, env=env)
        self.addCleanup(app.stop)
        run_env = dict(app.env)
        run_env.pop("ZELVIO_BRIDGE", None)
        run = subprocess.run(["/usr/bin/python3", "-c", page.code], env=run_env,
                             capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        want = [l.replace("/home/me", trial).replace("9101", str(tablet_port))
                for l in page.printed]
        self.assertEqual(run.stdout.decode().splitlines(), want)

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
