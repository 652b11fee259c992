"""The log as the running program writes it: app.log, the "log://log" event, the purge at start."""
import calendar
import os
import re
import shutil
import tempfile
import time
import unittest

from zelvio_client import App

READY = "Backend prêt, en attente de l'initialisation GPU du frontend..."
LINE = re.compile(r"^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]+)\]\[([A-Z]+)\] (.*)$")
HEADLESS = {"ZELVIO_HEADLESS_OPEN": "1"}


def rotated(day):
    return "app_2025-01-%02d_10-00-00.log" % day


class LoggingE2E(unittest.TestCase):
    def test_frontend_line_reaches_file_and_page(self):
        with App(env=HEADLESS) as app:
            app.wait_log(READY)
            lines = app.log_text().splitlines()
            self.assertIn("[zelvio_lib][INFO] 🚀 Application started - logging system initialized",
                          [l[22:] for l in lines])
            self.assertIn("[zelvio_lib][INFO] Log directory: " + app.log_dir, [l[22:] for l in lines])

            before = time.time()
            self.assertIsNone(app.bridge.call("log_from_frontend", {
                "level": "warn", "message": "clic\r\n[faux][ERROR] ligne", "data": {"a": 1}}))
            payload = app.bridge.wait_event("log://log", pred=lambda p: "[JS]" in p["message"])
            self.assertEqual(payload["level"], 4)
            m = LINE.match(payload["message"])
            self.assertIsNotNone(m, payload["message"])
            date, clock, target, word, text = m.groups()
            self.assertEqual((target, word, text),
                             ("zelvio_lib", "WARN", '[JS] clic\\r\\n[faux][ERROR] ligne | {"a":1}'))
            stamp = calendar.timegm(time.strptime(date + " " + clock, "%Y-%m-%d %H:%M:%S"))
            self.assertLessEqual(int(before) - 1, stamp)
            self.assertLessEqual(stamp, time.time() + 1)

            # The very line the page got, alone on its line of the file.
            app.wait_log(payload["message"] + "\n")
            self.assertEqual(sum("[JS]" in l for l in app.log_text().splitlines()), 1)

            self.assertEqual(app.bridge.call("open_log_dir"), app.log_dir)

    def test_start_keeps_the_newest_ten_rotated_files(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-")
        try:
            log_dir = os.path.join(root, "home", ".local", "share", "fr.zelvio.desktop", "logs")
            os.makedirs(log_dir)
            others = ["app_old.log", rotated(1) + ".bak"]
            for name in [rotated(d) for d in range(12, 0, -1)] + others:
                with open(os.path.join(log_dir, name), "w") as f:
                    f.write(name + "\n")
            with App(root=root, env=HEADLESS) as app:
                app.wait_log(READY)
                remaining = sorted(os.listdir(log_dir))
                self.assertEqual(remaining,
                                 sorted(["app.log"] + others + [rotated(d) for d in range(3, 13)]))
                purged = [l[22:] for l in app.log_text().splitlines() if "[Log]" in l]
                self.assertEqual(purged, ["[zelvio_lib][INFO] [Log] archive purgée: " + rotated(1),
                                          "[zelvio_lib][INFO] [Log] archive purgée: " + rotated(2)])
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
