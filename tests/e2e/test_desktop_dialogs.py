"""The dialogs of the desktop, called from the page: modal to the window that called, and the
answer the page gets when the user dismisses one or picks a file."""
import json
import os
import re
import subprocess
import tempfile
import time
import unittest

import desktop_x as x
from zelvio_client import App


def xout(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout


def wait_window_named(pid, name, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for wid in xout("xdotool", "search", "--pid", str(pid)).split():
            if xout("xdotool", "getwindowname", wid).strip() == name and \
                    "IsViewable" in xout("xwininfo", "-id", wid):
                return int(wid)
        time.sleep(0.1)
    raise AssertionError("no window named %r" % name)


def transient_for(wid):
    m = re.search(r"window id # (0x[0-9a-f]+)", xout("xprop", "-id", str(wid), "WM_TRANSIENT_FOR"))
    return int(m.group(1), 16) if m else None


class DialogTest(unittest.TestCase):
    def test_dialogs_are_modal_to_main_and_answer_what_the_user_did(self):
        folder = tempfile.mkdtemp(prefix="zelvio-e2e-dialog-")
        photo = os.path.join(folder, "photo été.jpg")
        with open(photo, "wb") as f:
            f.write(b"x")
        with App(frontend="desktop") as app:
            main_id = x.wait_windows(app.proc.pid,
                                     lambda w: w.get("main", {}).get("viewable"))["main"]["id"]
            app.bridge.wait_page()
            cases = [
                ("message", {"title": "Information", "message": "Bonjour"}, "Escape", None),
                ("confirm", {"title": "Confirmer", "message": "Supprimer ?"}, "Escape", None),
                ("ask", {"title": "Question", "message": "Continuer ?"}, "Escape", None),
                ("open", {"title": "Ouvrir une photo", "defaultPath": photo,
                          "filters": [{"name": "Images", "extensions": ["jpg"]}]},
                 "Escape", None),
                ("open", {"title": "Choisir une photo", "defaultPath": photo}, "Return", photo),
            ]
            for kind, args, key, expected in cases:
                with self.subTest(kind=kind, key=key):
                    app.bridge.eval("window.__dlg = window.__ZELVIO__.invoke("
                                    "'plugin:dialog|%s', %s); return null;"
                                    % (kind, json.dumps(args)))
                    wid = wait_window_named(app.proc.pid, args["title"])
                    self.assertEqual(transient_for(wid), main_id)
                    subprocess.run(["xdotool", "windowactivate", "--sync", str(wid)], timeout=20)
                    time.sleep(0.3)
                    subprocess.run(["xdotool", "key", "--clearmodifiers", key], timeout=20)
                    self.assertEqual(app.bridge.eval("return await window.__dlg;", timeout=20),
                                     expected)
            # Still answering after the dialogs.
            self.assertEqual(app.bridge.eval("return 1 + 1;"), 2)


if __name__ == "__main__":
    unittest.main()
