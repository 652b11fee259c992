"""What the shell asks of the desktop: the monitor of the main window, and deep links opened
by the desktop reaching the running instance."""
import ctypes
import os
import subprocess
import time
import unittest

import desktop_x as x
from zelvio_client import App

PR_SET_CHILD_SUBREAPER = 36


def wait_script(app, script, pred, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = app.bridge.eval(script)
        if pred(value):
            return value
        time.sleep(0.1)
    raise AssertionError("page never reached the expected state: %r" % value)


class MonitorTest(unittest.TestCase):
    def test_proxy_size_follows_the_monitor_of_main(self):
        for env in ({}, {"GDK_SCALE": "2"}):
            with self.subTest(env=env), App(frontend="desktop", env=env) as app:
                got = app.bridge.call("detect_and_recommend_proxy_settings")
                self.assertEqual(got["proxyMaxSize"], 2560)
                self.assertEqual(got["detectedScreenResolution"], [2560, 1440])


class DeepLinkTest(unittest.TestCase):
    def test_desktop_opens_a_link_through_the_installed_entry(self):
        # Launches that gio leaves behind become ours, so that their exit status can be read.
        self.assertEqual(ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        with App(frontend="desktop") as app:
            entry = os.path.join(app.env["XDG_DATA_HOME"], "applications", "zelvio.desktop")
            # The facts of the moment "main" was seen viewable: a second search may run while
            # the window manager is still reparenting it.
            main_id = x.wait_windows(app.proc.pid,
                                     lambda w: w.get("main", {}).get("viewable"))["main"]["id"]
            with open(entry, encoding="utf-8") as f:
                self.assertIn("Exec=%s %%u\n" % os.environ["ZELVIO_EXE"], f.read())
            app.bridge.wait_page()
            app.bridge.eval("window.__links = []; window.__ZELVIO__.listen('deep-link://new-url', "
                            "e => __links.push(e.payload)); return null;")
            other = subprocess.Popen(["xmessage", "autre fenêtre"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                # The window manager moves the focus to the other window: from here on, the main
                # window is active again only if the link brings it forward.
                x.wait_active(lambda w: w not in (None, main_id) and x.window_class(w) == "Xmessage")

                done = subprocess.run(["gio", "open", "zelvio://photo?id=7"], env=app.env,
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                wait_script(app, "return window.__links;", lambda v: len(v) >= 1)
                time.sleep(0.3)
                # Once: the shell's listener is the one to announce it.
                self.assertEqual(app.bridge.eval("return window.__links;"), [["zelvio://photo?id=7"]])
                second = []
                # A second sanitised program starting beside many tests can take a while.
                deadline = time.time() + 120
                while time.time() < deadline and not second:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                    if pid and pid not in (app.proc.pid, other.pid):
                        second.append(status)
                    time.sleep(0.05)
                self.assertEqual(second, [0])
                x.wait_active(lambda w: w == main_id)
                app.wait_log("Single instance: deeplink URL found: zelvio://photo?id=7")
            finally:
                other.kill()
                other.wait()


if __name__ == "__main__":
    unittest.main()
