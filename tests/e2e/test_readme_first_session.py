"""The README's first session, run as a newcomer would paste it, against the real program on
its default socket: in the runtime folder, and without one in the private temporary folder."""
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from zelvio_client import App

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def first_session_code():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("### A first session"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


class ReadmeFirstSessionTest(unittest.TestCase):
    def run_first_session(self, env=None):
        with App(default_bridge=True, env=env) as app:
            visit = os.path.join(app.home, "Pictures", "visite")
            os.makedirs(visit)
            for name, colour in (("face.jpg", (200, 80, 40)), ("profil.jpg", (40, 160, 90))):
                Image.new("RGB", (64, 48), colour).save(os.path.join(visit, name), "JPEG")
            env = dict(app.env)
            env.pop("ZELVIO_BRIDGE", None)
            run = subprocess.run(["/usr/bin/python3", "-c", first_session_code()], env=env,
                                 capture_output=True, text=True, timeout=300)
            self.assertEqual(run.returncode, 0, run.stderr)
            out = run.stdout.splitlines()
            catalog = os.path.join(app.home, "Zelvio-essai")
            listed = [l.split() for l in out[:2]]
            self.assertEqual(sorted(l[1] for l in listed), ["face.jpg", "profil.jpg"])
            for _, _, thumb in listed:
                # Answers give absolute paths, inside the catalogue's folder.
                self.assertTrue(thumb.startswith(catalog + os.sep), thumb)
                self.assertTrue(os.path.isfile(thumb), thumb)
            size = os.path.getsize(listed[0][2])
            self.assertEqual(out[2], "thumbnail: 200 %d bytes" % size)
            exported = [l.split(" ", 1) for l in out[3:]]
            self.assertEqual(len(exported), 2, out)
            for status, path in exported:
                self.assertEqual(status, "completed")
                self.assertEqual(os.path.dirname(path), os.path.join(app.home, "Exports"))
                with Image.open(path) as im:
                    self.assertEqual(im.format, "JPEG")
            return app.socket_path, app.stdout()

    def test_the_example_runs_and_its_files_are_where_it_says(self):
        self.run_first_session()

    def test_without_a_runtime_folder_it_finds_the_private_temporary_socket(self):
        tmp = tempfile.mkdtemp(prefix="zelvio-readme-tmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        socket_path, stdout = self.run_first_session({"XDG_RUNTIME_DIR": None, "TMPDIR": tmp})
        expected = os.path.join(tmp, "zelvio-%d" % os.getuid(), "zelvio-bridge.sock")
        self.assertEqual(socket_path, expected)
        self.assertIn("Zelvio: bridge socket " + expected + "\n", stdout)

if __name__ == "__main__":
    unittest.main()
