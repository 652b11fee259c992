"""The desktop front end's windows, read from the X server: the splash screen, the hand-over
to the maximised main window, and the choice of front end."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import desktop_x as x
from zelvio_client import EXE, App

WARN = "[Setup] Écran de démarrage sans fin de chargement après 1,5 s, affichage forcé"
PLACEHOLDER = (0x12, 0x34, 0x56)


class SplashAndMainTest(unittest.TestCase):
    def check_handover(self, app):
        """The time from `app`'s start at which the splash was first seen shown."""
        pid = app.proc.pid
        wins = x.wait_windows(pid, lambda w: w.get("splashscreen", {}).get("viewable") and "main" in w)
        shown = time.time() - app.started
        splash, main = wins["splashscreen"], wins["main"]
        self.assertEqual((splash["name"], splash["width"], splash["height"]), ("Zelvio", 600, 400))
        self.assertEqual((main["name"], main["width"], main["height"]), ("Zelvio", 1920, 1080))
        self.assertFalse(main["viewable"])
        w, h, raw = x.screenshot(splash["id"])
        self.assertEqual((w, h), (600, 400))
        self.assertEqual(x.share_of_colour(raw, (0, 0, 0)), 1.0)

        app.bridge.wait_page()
        self.assertIsNone(app.bridge.eval("return await window.__ZELVIO__.invoke('close_splashscreen', {});"))
        # The main window can be missing from a listing taken while it is remapped, and it can
        # carry the maximised state before the window manager has resized it.
        wins = x.wait_windows(pid, lambda w: "splashscreen" not in w
                              and w.get("main", {}).get("viewable")
                              and w.get("main", {}).get("maximized")
                              and w["main"]["width"] >= 2500)
        main = wins["main"]
        self.assertGreaterEqual(main["height"], 1300)
        # The page paints once the window is mapped.
        deadline = time.time() + 30
        share = 0.0
        while time.time() < deadline and share < 0.95:
            share = x.share_of_colour(x.screenshot(main["id"])[2], PLACEHOLDER)
            time.sleep(0.2)
        self.assertGreater(share, 0.95)
        return shown

    def test_splash_then_maximised_main(self):
        with App(frontend=None, env={"ZELVIO_TEST_HOLD_SPLASH": "1"}) as app:
            shown = self.check_handover(app)
            # Seen shown before 1.5 s from the start, it was shown by its page's load, before the
            # watchdog looked; later, on a loaded machine, the page may have come after it.
            self.assertLessEqual(app.log_text().count(WARN), 0 if shown < 1.5 else 1)

    def test_splash_page_late_is_shown_black_after_the_delay(self):
        with App(frontend=None, env={"ZELVIO_TEST_HOLD_SPLASH": "1",
                                     "ZELVIO_TEST_SPLASH_DELAY_MS": "8000"}) as app:
            start = time.time()
            x.wait_windows(app.proc.pid, lambda w: w.get("splashscreen", {}).get("viewable"))
            self.assertLess(time.time() - start, 8.0)
            app.wait_log(WARN)
            self.check_handover(app)
            self.assertEqual(app.log_text().count(WARN), 1)

    def test_placeholder_page_hands_over_by_itself(self):
        with App(frontend="desktop") as app:
            x.wait_windows(app.proc.pid, lambda w: "splashscreen" not in w and w.get("main", {}).get("maximized"))


class FrontendChoiceTest(unittest.TestCase):
    def test_without_a_display_the_program_runs_headless(self):
        with App(frontend=None, env={"DISPLAY": ""}) as app:
            self.assertEqual(app.bridge.call("get_startup_deeplink"), None)
            self.assertFalse(x.any_window_of(app.proc.pid))

    def test_forced_headless_makes_no_window(self):
        with App(frontend="headless") as app:
            app.bridge.call("get_startup_deeplink")
            time.sleep(0.5)
            self.assertFalse(x.any_window_of(app.proc.pid))

    def test_forced_desktop_without_a_display_exits_101(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-nodisplay-")
        try:
            env = dict(os.environ, HOME=root, XDG_RUNTIME_DIR=root)
            env.pop("DISPLAY", None)
            done = subprocess.run([EXE, "--frontend", "desktop"], env=env, capture_output=True, timeout=60)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        self.assertEqual(done.returncode, 101, done.stderr)
        self.assertIn(b"display", done.stderr)


if __name__ == "__main__":
    unittest.main()
