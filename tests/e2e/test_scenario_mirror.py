"""The scenario mirror on real folders, through the real program: its passes, status events,
removals, deferred edits, the manifest, and what hostile names cannot reach."""
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from PIL import Image

from zelvio_client import App, CatalogTestCase, jpeg_size, put_photo

STATUS = "scenario_mirror:status"


def big_photo(catalog, pid, sid, pho, step, size=(2600, 1400)):
    """A filed photo whose proxy and original are large JPEGs carrying a GPS position."""
    put_photo(catalog, pid, sid, pho, scenario_step_id=step,
              exif_json='{"gpsLatitude": 48.85, "gpsLongitude": 2.35}')
    for sub in ("proxy", "raw"):
        path = os.path.join(catalog, "media/patients/%s/sessions/%s/%s/%s.jpg" % (pid, sid, sub,
                                                                                   pho))
        Image.new("RGB", size, (120, 90, 60)).save(path, quality=80)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.85",
                        "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E", path],
                       check=True)


def gps_tags(path):
    out = subprocess.run(["exiftool", "-s", "-GPS:all", path], capture_output=True, text=True,
                         check=True).stdout
    return out.strip()


class MirrorCase(CatalogTestCase):
    private_tmp = True

    def settings(self, folder, enabled=True):
        os.makedirs(self.app.config_dir, exist_ok=True)
        with open(os.path.join(self.app.config_dir, "vdds_settings.json"), "w") as f:
            json.dump({"scenarioMirrorEnabled": enabled, "scenarioMirrorDir": folder}, f)

    def until(self, pred, timeout=60):
        """The status once pred holds (the worker passes every second)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.call("scenario_mirror_status")
            if pred(s):
                return s
            time.sleep(0.05)
        raise AssertionError("mirror status never matched: %r" % s)

    def scenario_session(self, names, title="Miroir"):
        sc = self.call("scenario_create", {"params": {"name": title,
                                                      "steps": [{"name": n} for n in names]}})
        steps = [s["id"] for s in self.call("scenario_get", {"id": sc})["steps"]]
        sid = self.call("session_create", {"params": {"patientId": self.pid, "title": title}})
        self.call("session_set_scenario", {"params": {"sessionId": sid, "scenarioId": sc}})
        return sid, steps

    def manifest(self):
        with open(os.path.join(self.app.config_dir, "scenario_mirror.json"), encoding="utf-8") as f:
            return f.read()


class MirrorPassesTest(MirrorCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Miroir", "prenom": "M"}})

    def test_mirror_follows_a_session(self):
        self.assertEqual(self.call("scenario_mirror_status"),
                         {"state": "off", "sessionId": None, "done": 0, "total": 0,
                          "current": None, "dir": None, "error": None})
        base = tempfile.mkdtemp(prefix="zv-mirror-")
        self.addCleanup(shutil.rmtree, base, True)
        folder = os.path.join(base, "miroir")
        os.makedirs(folder)
        names = ["v%d" % i for i in range(1, 11)]
        sid, steps = self.scenario_session(names)
        for i in (0, 1, 4):
            big_photo(self.catalog, self.pid, sid, "mir%d" % i, steps[i])
        open(os.path.join(folder, "autre.txt"), "w").close()

        os.makedirs(self.app.config_dir, exist_ok=True)
        watch = subprocess.Popen(["inotifywait", "-m", "-q", "-e", "create,close_write,moved_to",
                                  "--format", "%w%f|%e", folder, self.app.config_dir],
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: watch.poll() is None and watch.kill())
        time.sleep(0.3)
        self.settings(folder)
        self.assertIsNone(self.call("scenario_mirror_watch", {"sessionId": sid}))
        done = self.until(lambda s: s["state"] == "done")
        self.assertEqual((done["sessionId"], done["done"], done["total"], done["dir"]),
                         (sid, 5, 5, folder))
        files = ["%02d - v%d.jpg" % (n, n) for n in range(1, 6)]
        self.assertEqual(sorted(os.listdir(folder)), files + ["autre.txt"])
        for n in (1, 2, 5):
            path = os.path.join(folder, files[n - 1])
            self.assertLessEqual(max(jpeg_size(path)), 2048)
            self.assertEqual(gps_tags(path), "")
        for n in (3, 4):
            self.assertEqual(jpeg_size(os.path.join(folder, files[n - 1])), (1600, 1067))
        text = self.manifest()
        m = json.loads(text)
        self.assertEqual(text, json.dumps(m, indent=2, ensure_ascii=False))
        self.assertEqual(list(m), ["dir", "sessionId", "files"])
        self.assertEqual((m["dir"], m["sessionId"], sorted(m["files"])), (folder, sid, files))
        self.assertTrue(m["files"][files[0]].startswith("photo:mir0:"))
        self.assertEqual(m["files"][files[2]], "vide:%s:v3" % steps[2])
        syncing = [e["payload"] for e in self.bridge.all_events if e["event"] == STATUS
                   and e["payload"]["current"]]
        self.assertEqual([s["current"] for s in syncing], files)

        # An edit is written once its signature has held for a pass.
        self.sql("INSERT INTO photo_adjustments_history (photo_id, parameter_path, "
                 "parameter_value, sequence) VALUES ('mir1', 'exposure', '0.5', 1)")
        mark = len(self.bridge.all_events)
        self.until(lambda s: s["state"] == "syncing" and s["current"] is None and s["done"] == 4)
        self.until(lambda s: s["state"] == "done")
        after = [e["payload"] for e in self.bridge.all_events[mark:] if e["event"] == STATUS]
        self.assertEqual([s["current"] for s in after if s["current"]], [files[1]])
        self.assertTrue(json.loads(self.manifest())["files"][files[1]].endswith(
            "|%d" % self.sql("SELECT MAX(id) FROM photo_adjustments_history")[0][0]))

        # A file removed by hand comes back; a quiet pass emits nothing.
        os.remove(os.path.join(folder, files[4]))
        self.until(lambda s: os.path.exists(os.path.join(folder, files[4])) and
                   s["state"] == "done")
        mark = len(self.bridge.all_events)
        time.sleep(2.5)
        self.assertEqual([e for e in self.bridge.all_events[mark:] if e["event"] == STATUS], [])

        # Another letter case names another folder on this system.
        upper = os.path.join(base, "Miroir")
        os.makedirs(upper)
        self.settings(upper + "/")
        self.until(lambda s: s["state"] == "done" and s["dir"] == upper + "/")
        self.assertEqual(sorted(os.listdir(upper)), files)
        self.assertEqual(len(os.listdir(folder)), 6)

        # Following another session removes the old files first; a removal that fails stops
        # the pass before anything of the new session is written.
        other, other_steps = self.scenario_session(["w1"], title="Autre")
        big_photo(self.catalog, self.pid, other, "oth0", other_steps[0], size=(300, 200))
        os.remove(os.path.join(upper, files[2]))
        os.makedirs(os.path.join(upper, files[2], "plein"))
        self.call("scenario_mirror_watch", {"sessionId": other})
        err = self.until(lambda s: s["state"] == "error" and s["sessionId"] == other)
        self.assertTrue(err["error"].startswith("suppression de %s impossible : " % files[2]),
                        err)
        self.assertEqual((err["done"], err["total"]), (0, 1))
        time.sleep(1.5)
        self.assertEqual(sorted(os.listdir(upper)), [files[2]])
        shutil.rmtree(os.path.join(upper, files[2]))
        self.until(lambda s: s["state"] == "done" and s["sessionId"] == other)
        self.assertEqual(os.listdir(upper), ["01 - w1.jpg"])
        self.assertLessEqual(max(jpeg_size(os.path.join(upper, "01 - w1.jpg"))), 2048)

        # Readers only ever see final names and the manifest arrive by a rename.
        time.sleep(0.3)
        watch.send_signal(signal.SIGINT)
        events = watch.communicate(timeout=10)[0].split("\n")
        finals = [e for e in events if e.endswith(".jpg|CREATE") or ".jpg|CLOSE" in e or
                  "scenario_mirror.json|CREATE" in e or "scenario_mirror.json|CLOSE" in e]
        self.assertEqual(finals, [])
        self.assertIn(os.path.join(folder, files[0]) + "|MOVED_TO", events)
        self.assertIn(os.path.join(self.app.config_dir, "scenario_mirror.json") + "|MOVED_TO",
                      events)

        # Switched off: "off", and the folder keeps its files.
        self.settings(upper, enabled=False)
        self.until(lambda s: s["state"] == "off")
        self.assertEqual(os.listdir(upper), ["01 - w1.jpg"])

    def test_missing_folder_is_an_error_before_the_catalogue(self):
        sid = self.call("session_create", {"params": {"patientId": self.pid, "title": "S"}})
        absent = os.path.join(self.root, "nulle-part")
        for given in (absent, "relatif/miroir"):
            self.settings(given)
            self.call("scenario_mirror_watch", {"sessionId": sid})
            s = self.until(lambda s: s["state"] == "error" and s["dir"] == given)
            self.assertEqual(s["error"], "dossier %s introuvable" % given)
        # The same session again wakes the worker but logs nothing; "" stops the following.
        self.call("scenario_mirror_watch", {"sessionId": sid})
        self.call("scenario_mirror_watch", {"sessionId": ""})
        self.app.wait_log("[Miroir scénario] séance suivie : aucune")
        self.assertEqual(self.app.log_text().count("[Miroir scénario] séance suivie : %s" % sid), 1)
        self.settings(self.root)
        self.until(lambda s: s["state"] == "off")


class HostileNamesTest(unittest.TestCase):
    """A manifest left by an earlier run and step names that try to leave the folder."""

    def test_hostile_manifest_step_names_and_planted_link(self):
        root = tempfile.mkdtemp(prefix="zv-mirror-hostile-")
        self.addCleanup(shutil.rmtree, root, True)
        folder = os.path.join(root, "dossier", "miroir")
        outside = os.path.join(root, "dossier")
        os.makedirs(folder)
        victims = {}
        for name in ("victime.jpg", "abs.jpg", "c"):
            victims[name] = os.path.join(outside, name)
            with open(victims[name], "w") as f:
                f.write("garde")
        open(os.path.join(folder, "ok.jpg"), "w").close()
        config = os.path.join(root, "app", "ProgramData", "zelvio")
        os.makedirs(config)
        with open(os.path.join(config, "scenario_mirror.json"), "w") as f:
            json.dump({"dir": folder, "sessionId": "ancienne", "files": {
                "../victime.jpg": "photo:x:0", victims["abs.jpg"]: "photo:y:0",
                "a/b\\..\\..\\c": "vide:z:0", "..": "vide:z:1", "ok.jpg": "vide:z:2"}}, f)
        with open(os.path.join(config, "vdds_settings.json"), "w") as f:
            json.dump({"scenarioMirrorEnabled": True, "scenarioMirrorDir": folder}, f)
        tmpdir = os.path.join(root, "tmp")
        os.makedirs(tmpdir)
        catalog = os.path.join(root, "Catalogue")
        with App(root=os.path.join(root, "app"), env={"TMPDIR": tmpdir}) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": catalog}})
            pid = b.call("patient_create", {"params": {"nom": "H", "prenom": "N"}})
            sc = b.call("scenario_create", {"params": {"name": "Hostile", "steps": [
                {"name": "../x"}, {"name": "/tmp/y"}, {"name": "a/b\\c"}]}})
            steps = [s["id"] for s in b.call("scenario_get", {"id": sc})["steps"]]
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "H"}})
            b.call("session_set_scenario", {"params": {"sessionId": sid, "scenarioId": sc}})
            big_photo(catalog, pid, sid, "hos", steps[2], size=(200, 100))
            os.symlink(victims["c"], os.path.join(folder, "03 - a b c.jpg.part"))
            b.call("scenario_mirror_watch", {"sessionId": sid})
            deadline = time.time() + 60
            while b.call("scenario_mirror_status")["state"] != "done":
                self.assertLess(time.time(), deadline, b.call("scenario_mirror_status"))
                time.sleep(0.05)
            self.assertEqual(sorted(os.listdir(folder)),
                             ["01 - .. x.jpg", "02 - tmp y.jpg", "03 - a b c.jpg"])
            self.assertFalse(os.path.islink(os.path.join(folder, "03 - a b c.jpg")))
            for path in victims.values():
                with open(path) as f:
                    self.assertEqual(f.read(), "garde", path)
            self.assertEqual(sorted(os.listdir(outside)), ["abs.jpg", "c", "miroir", "victime.jpg"])
            with open(os.path.join(config, "scenario_mirror.json")) as f:
                self.assertEqual(sorted(json.load(f)["files"]), sorted(os.listdir(folder)))
            private = os.path.join(tmpdir, "zelvio-%d" % os.getuid())
            self.assertEqual(stat.S_IMODE(os.lstat(private).st_mode), 0o700)
            self.assertTrue(os.path.isdir(os.path.join(private, "zelvio-scenario-mirror")))
            app.wait_log("[Miroir scénario] nom ignoré : ../victime.jpg")


if __name__ == "__main__":
    unittest.main()
