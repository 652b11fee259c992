"""docs/camera_wifi.md's trial on one machine, run as the page writes it: the stand-in camera
started by the page's command, the page's Python run in a program's environment with the
camera's line pasted in and `shoot` typed when it asks, and what the page says it prints held
against what came, with the pictures' bytes in the session and the buffer."""
import hashlib
import json
import os
import re
import select
import shlex
import subprocess
import textwrap
import unittest

from ptpip_camera import trial_picture
from test_handing_on_one_machine import indented_block
from zelvio_client import App, _die_with_parent

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.path.join(ROOT, "docs", "camera_wifi.md")


def read_line(stream, timeout=60):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise AssertionError("nothing printed in %d s" % timeout)
    return stream.readline().decode()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def page_trial(page):
    """A page's trial section, its Python dedented and the prompt that Python asks with."""
    with open(page, encoding="utf-8") as f:
        trial = f.read().split("## Trying it on one machine", 1)[1]
    code = textwrap.dedent(re.search(r"```python\n(.*?)```", trial, re.S).group(1))
    return trial, code, re.search(r'input\("([^"]*)"\)', code).group(1)


def start_stand_in(case, trial, command, first_line):
    """Runs the trial's stand-in command from the tree's top (ended by closing its input) and
    reads its first line, whose keys must be those the page shows. Answers the process, the
    line as printed and read, and the page's line."""
    [command] = indented_block(trial, command)
    said = json.loads(indented_block(trial, first_line)[0].replace("…", ""))
    proc = subprocess.Popen(shlex.split(command), cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=_die_with_parent)
    case.addCleanup(proc.stdout.close)
    case.addCleanup(proc.wait, 30)
    case.addCleanup(lambda: proc.stdin.closed or proc.stdin.close())
    first = read_line(proc.stdout)
    line = json.loads(first)
    case.assertEqual(list(line), list(said))
    return proc, first, line, said


class NikonOneMachine(unittest.TestCase):
    def test_the_page_runs_as_written_and_says_what_comes_out(self):
        trial, code, prompt = page_trial(PAGE)
        printed = indented_block(trial, "PIN ")
        camera, first, line, said_line = start_stand_in(
            self, trial, "/usr/bin/python3 tests/e2e/ptpip_camera.py", '{"addr"')
        self.assertEqual({k: line[k] for k in ("pin", "cameraName", "held")},
                         {k: said_line[k] for k in ("pin", "cameraName", "held")})

        app = App(default_bridge=True)
        self.addCleanup(app.stop)
        env = dict(app.env)
        env.pop("ZELVIO_BRIDGE", None)
        run = subprocess.Popen(["/usr/bin/python3", "-c", code], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=_die_with_parent)
        self.addCleanup(run.stderr.close)
        self.addCleanup(run.stdout.close)
        self.addCleanup(lambda: run.poll() is not None or run.kill())
        run.stdin.write(first.encode())
        run.stdin.close()
        out = []
        while len(out) < len(printed):
            got = read_line(run.stdout)
            if not got:
                break
            out.append(got.rstrip("\n"))
            if out[-1].endswith("type shoot in the camera's terminal"):
                camera.stdin.write(b"shoot\n")
                camera.stdin.flush()
                self.assertEqual(json.loads(read_line(camera.stdout)), {"shot": "DSC_0003.JPG"})
        self.assertEqual(run.wait(60), 0, run.stderr.read().decode())
        self.assertTrue(out[0].startswith(prompt), out)
        out[0] = out[0][len(prompt):]
        self.assertEqual(out, printed)

        # What the page says stands on disk: the session holds the camera's own bytes of the
        # filed picture and of the one taken, the buffer still the other held one.
        home = app.home
        bridge = app.bridge
        [session] = [s for p in bridge.call("patient_list")
                     for s in bridge.call("session_list_by_patient", {"patientId": p["id"]})
                     if s["title"] == "Bilan initial"]
        photos = bridge.call("photo_list_by_session", {"sessionId": session["id"]})
        root = os.path.join(home, "Zelvio-nikon")
        kept = {}
        for p in photos:
            with open(os.path.join(root, p["rawPath"]), "rb") as f:
                kept[p["originalFilename"]] = sha(f.read())
        self.assertEqual(kept, {"DSC_0001.JPG": sha(trial_picture(1)),
                                "DSC_0003.JPG": sha(trial_picture(3))})
        [left] = [i for i in bridge.call("nikon_buffer_list") if not i["importedSessions"]]
        self.assertEqual(left["filename"], "DSC_0002.JPG")
        with open(left["filePath"], "rb") as f:
            self.assertEqual(sha(f.read()), sha(trial_picture(2)))


if __name__ == "__main__":
    unittest.main()
