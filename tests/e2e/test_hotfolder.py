"""The hot folder through the real program, fed by real writers: cp, a writer that keeps the file
open, rsync, mv from a temporary name, a file three folders down, a padded JPEG, links that lead
out or loop. Waits are shortened to a tenth."""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from zelvio_client import App, CatalogTestCase, CommandError


def jpeg(path, seed, quality=85):
    colour = "rgb(%d,%d,%d)" % (seed * 37 % 256, seed * 91 % 256, seed * 53 % 256)
    subprocess.run(["convert", "-size", "64x48", "gradient:%s-white" % colour, "-quality", str(quality),
                    "jpg:" + path], check=True)
    with open(path, "rb") as f:
        return f.read()


class HotFolderTest(CatalogTestCase):
    app_env = {"ZELVIO_HOTFOLDER_TIME_SCALE": "10"}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Hot", "prenom": "Folder"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.work = tempfile.mkdtemp(prefix="zelvio-hot-")
        cls.watch = os.path.join(cls.work, "watch")
        cls.src = os.path.join(cls.work, "src")
        os.makedirs(cls.watch)
        os.makedirs(cls.src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def start(self):
        return self.call("hotfolder_start", {"watchPath": self.watch, "sessionId": self.sid, "patientId": self.pid})

    def rows(self):
        return {r[0] for r in self.sql("SELECT original_filename FROM photos WHERE session_id = ?", (self.sid,))}

    def events_for(self, name, last, timeout=30):
        """The hotfolder: events of one file, up to `last`."""
        seen = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                msg = self.bridge.events.get(timeout=0.2)
            except Exception:
                continue
            p = msg["payload"]
            if msg["event"].startswith("hotfolder:") and isinstance(p, dict) and p.get("filename") == name:
                seen.append(msg["event"][len("hotfolder:"):])
                if seen[-1] == last:
                    return seen
        hot = [l for l in self.app.log_text().splitlines() if "Hot Folder" in l]
        with open(self.app.stderr_path, errors="replace") as f:
            err = f.read()[:3000]
        self.fail("%s: no %s in %r\n%s\n%s" % (name, last, seen, "\n".join(hot[-30:]), err))

    def test_a_commands_and_their_state(self):
        self.assertEqual(self.call("hotfolder_get_status"),
                         {"isRunning": False, "watchPath": None, "savedWatchPath": None})
        a_file = os.path.join(self.work, "plain.txt")
        open(a_file, "w").close()
        for bad in (a_file, os.path.join(self.work, "absent")):
            self.assertEqual(self.error("hotfolder_start", {"watchPath": bad, "sessionId": self.sid, "patientId": self.pid}),
                             "Le dossier n'existe pas ou n'est pas un répertoire: " + bad)
        self.assertEqual(self.start(), {"watchPath": self.watch})
        self.assertEqual(self.bridge.wait_event("hotfolder:started"), {"watchPath": self.watch})
        self.start()
        self.assertEqual(self.bridge.wait_event("hotfolder:stopped"), {})
        self.bridge.wait_event("hotfolder:started")
        self.assertEqual(self.call("hotfolder_get_status"),
                         {"isRunning": True, "watchPath": self.watch, "savedWatchPath": self.watch})
        self.assertIsNone(self.call("hotfolder_stop"))
        self.assertEqual(self.bridge.wait_event("hotfolder:stopped"), {})
        self.assertIsNone(self.call("hotfolder_stop"))
        self.assertIsNone(self.call("hotfolder_refresh_session_timestamp"))
        self.assertEqual(self.call("hotfolder_get_status"),
                         {"isRunning": False, "watchPath": None, "savedWatchPath": self.watch})
        # A failed start after a running one leaves it off with the earlier folder.
        self.start()
        self.assertTrue(self.error("hotfolder_start", {"watchPath": a_file, "sessionId": "s", "patientId": "p"}))
        self.assertEqual(self.call("hotfolder_get_status")["isRunning"], False)
        self.assertEqual(self.call("hotfolder_get_status")["watchPath"], self.watch)

    def test_b_real_writers_reach_the_session(self):
        old = os.path.join(self.watch, "avant.jpg")
        jpeg(old, 1)
        past = time.time() - 60
        os.utime(old, (past, past))
        outside = os.path.join(self.work, "dehors.jpg")
        outside_bytes = jpeg(outside, 2)
        self.start()
        self.bridge.wait_event("hotfolder:started")
        # A cut JPEG never settles: put back three times, then given up (checked at the end).
        cut = jpeg(os.path.join(self.src, "cut.jpg"), 10)
        with open(os.path.join(self.watch, "cut.jpg"), "wb") as f:
            f.write(cut[:-300])

        # cp, and the event order of one file.
        jpeg(os.path.join(self.src, "cp.jpg"), 3)
        subprocess.run(["cp", os.path.join(self.src, "cp.jpg"), self.watch], check=True)
        self.assertEqual(self.events_for("cp.jpg", "file_complete"),
                         ["file_waiting", "file_ingesting", "file_detected", "file_complete"])

        # A writer that keeps the file open half written: it is waited for, then taken.
        data = jpeg(os.path.join(self.src, "slow.jpg"), 4)
        def slow():
            with open(os.path.join(self.watch, "slow.jpg"), "wb") as f:
                f.write(data[:200])
                f.flush()
                time.sleep(1.5)
                f.write(data[200:])
        writer = threading.Thread(target=slow)
        writer.start()
        self.events_for("slow.jpg", "file_complete")
        writer.join()
        self.assertIn("[fast] fichier locké", self.app.log_text())

        # rsync (a dot temporary, then a rename), mv from .tmp, three folders down, padded.
        jpeg(os.path.join(self.src, "rsync.jpg"), 5)
        subprocess.run(["rsync", os.path.join(self.src, "rsync.jpg"), self.watch + "/"], check=True)
        self.events_for("rsync.jpg", "file_complete")
        tmp = os.path.join(self.watch, "moved.jpg.tmp")
        jpeg(tmp, 6)
        subprocess.run(["mv", tmp, os.path.join(self.watch, "moved.jpg")], check=True)
        self.events_for("moved.jpg", "file_complete")
        deep = os.path.join(self.watch, "a", "b", "c")
        os.makedirs(deep)
        jpeg(os.path.join(self.src, "deep.jpg"), 7)
        subprocess.run(["cp", os.path.join(self.src, "deep.jpg"), deep], check=True)
        self.events_for("deep.jpg", "file_complete")
        padded = jpeg(os.path.join(self.src, "padded.jpg"), 8) + b"\x00" * 64
        with open(os.path.join(self.watch, "padded.jpg"), "wb") as f:
            f.write(padded)
        self.events_for("padded.jpg", "file_complete")

        # A PNG takes the stability check.
        subprocess.run(["convert", "-size", "40x30", "xc:rgb(10,200,30)", os.path.join(self.watch, "shot.png")], check=True)
        self.events_for("shot.png", "file_complete")

        # The same picture again under another name is a duplicate: reported and removed.
        shutil.copyfile(os.path.join(self.src, "cp.jpg"), os.path.join(self.watch, "again.jpg"))
        self.assertEqual(self.events_for("again.jpg", "file_complete")[-2:], ["duplicate", "file_complete"])

        # Links: one to a file outside, a cycle; neither is taken nor loops.
        os.symlink(outside, os.path.join(self.watch, "lien.jpg"))
        os.symlink("..", os.path.join(deep, "boucle"))
        jpeg(os.path.join(self.src, "after.jpg"), 9)
        subprocess.run(["cp", os.path.join(self.src, "after.jpg"), self.watch], check=True)
        self.events_for("after.jpg", "file_complete")

        # A new picture under a name taken a moment ago waits until that name's time is over.
        for sub, seed in (("un", 11), ("deux", 12)):
            os.makedirs(os.path.join(self.watch, sub))
            jpeg(os.path.join(self.watch, sub, "same.jpg"), seed)
            self.events_for("same.jpg", "file_complete")
        self.assertIn("ignoré (déjà ingéré récemment par nom)", self.app.log_text())

        # Only a bound on a hang: the give-up ends the wait as it comes.
        deadline = time.time() + 240
        def given_up():
            return [m for m in self.bridge.all_events
                    if m["event"] == "hotfolder:error" and m["payload"].get("filename") == "cut.jpg"]
        while not given_up() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual([m["payload"] for m in given_up()],
                         [{"error": "Fichier instable après 3 tentatives, abandon", "filename": "cut.jpg"}])
        self.assertEqual(self.app.log_text().count("Hot Folder: fichier non stable, retry"), 3)
        self.assertTrue(os.path.exists(os.path.join(self.watch, "cut.jpg")))

        rows = self.rows()
        for name in ("cp.jpg", "slow.jpg", "rsync.jpg", "moved.jpg", "deep.jpg", "padded.jpg", "shot.png", "after.jpg"):
            self.assertIn(name, rows)
        self.assertEqual(len([r for r in self.sql("SELECT original_filename FROM photos WHERE session_id = ?",
                                                  (self.sid,)) if r[0] == "same.jpg"]), 2)
        for gone in ("cp.jpg", "slow.jpg", "rsync.jpg", "moved.jpg", "padded.jpg", "again.jpg"):
            self.assertFalse(os.path.exists(os.path.join(self.watch, gone)), gone)
        self.assertNotIn("lien.jpg", rows)
        self.assertNotIn("avant.jpg", rows)
        self.assertTrue(os.path.exists(old))  # older than the session: left alone
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), outside_bytes)
        self.assertTrue(os.path.islink(os.path.join(self.watch, "lien.jpg")))
        self.call("hotfolder_stop")

    def test_c_a_file_waits_for_its_profile_window(self):
        """Old enough from the first check and unchanged at the second, a file is still taken only
        once its stable time reaches the window: 3 s fast, 8 s raw (here a tenth)."""
        self.start()
        self.bridge.wait_event("hotfolder:started")
        time.sleep(1.2)
        files = {"fenetre.png": 300, "fenetre.tif": 800}
        seen = self.app.log_text().count("Hot Folder: fichier stable confirmé")
        for name in files:
            made = os.path.join(self.src, name)
            subprocess.run(["convert", "-size", "40x30", "xc:rgb(90,20,130)", made], check=True)
            past = time.time() - 0.9  # still after the session's start
            os.utime(made, (past, past))
            os.rename(made, os.path.join(self.watch, name))
        self.app.wait_log("Hot Folder: fichier stable confirmé", seen=seen + 1)
        log = self.app.log_text()
        for name, window in files.items():
            path = os.path.join(self.watch, name)
            with self.subTest(name=name):
                waited = re.findall(r"stabilité partielle \(matches=(\d+)/2, stableElapsed=(\d+)ms/(\d+)ms, "
                                    r"mtimeAge=(\d+)ms/\d+ms\): " + re.escape(path) + "\n", log)
                # Two matches and old enough, yet short of the window: it waited.
                self.assertIn("2", [w[0] for w in waited])
                self.assertTrue(all(int(w[2]) == window for w in waited), waited)
                confirmed = re.findall(r"fichier stable confirmé \(matches=\d+, stableElapsed=(\d+)ms, "
                                       r"mtimeAge=\d+ms\): " + re.escape(path) + "\n", log)
                self.assertEqual(len(confirmed), 1, log[-3000:])
                self.assertGreaterEqual(int(confirmed[0]), window)
        self.call("hotfolder_stop")


if __name__ == "__main__":
    unittest.main()
