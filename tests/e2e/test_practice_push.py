"""The push road through the real program against a stand-in bridge program: queueing after an
import, the request files, refusals and time-outs, manual sends, delivery status, the send
button, deletion announcements, and a workstation without the bridge program. Last, the real
bridge program beside the real program, its fake practice module as the practice programs'
import module."""
import glob
import json
import os
import shutil
import sqlite3
import tempfile
import time
import unittest

from PIL import Image

from vdds_stand_in import StandInInstall, target
from zelvio_client import CommandError, catalog_sql, put_photo

DONE = "vdds-push:done"


def until(pred, timeout=60, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class PushCase(unittest.TestCase):
    bridge_program = None  # the real bridge program to install instead of the stand-in

    @classmethod
    def setUpClass(cls):
        cls.install = StandInInstall(bridge=cls.bridge_program)
        cls.tmp = tempfile.mkdtemp(prefix="zv-push-tmp-")
        cls.app = cls.install.app(env=dict(cls.app_env(), TMPDIR=cls.tmp))
        cls.bridge = cls.app.bridge
        cls.catalog = os.path.join(cls.install.dir, "Catalogue")
        cls.bridge.call("catalog_create", {"params": {"path": cls.catalog}})

    @classmethod
    def app_env(cls):
        return {}

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.install.remove()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {})

    def sql(self, statement, params=()):
        return catalog_sql(self.catalog, statement, params)

    def queue(self):
        path = os.path.join(self.app.config_dir, "vdds_push.sqlite")
        if not os.path.exists(path):
            return []
        db = sqlite3.connect(path, timeout=10)
        try:
            return [r[0] for r in db.execute("SELECT photo_id FROM pending "
                                             "ORDER BY queued_at, photo_id")]
        except sqlite3.OperationalError:  # created, its table not yet
            return []
        finally:
            db.close()

    def settings(self, **values):
        os.makedirs(self.app.config_dir, exist_ok=True)
        with open(os.path.join(self.app.config_dir, "vdds_settings.json"), "w") as f:
            json.dump(values, f)

    def targets(self, *listed, **script):
        self.install.script(dict(script, targets=list(listed)))
        self.assertEqual(self.call("vdds_push_targets", {"refresh": True}), list(listed))

    def patient(self, nom, system, number):
        pid = self.call("patient_create", {"params": {"nom": nom, "prenom": "P"}})
        self.sql("UPDATE patients SET external_system = ?, external_id = ? WHERE id = ?",
                 (system, number, pid))
        sid = self.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        return pid, sid

    def import_one(self, pid, sid, name):
        folder = tempfile.mkdtemp(prefix="zv-push-in-", dir=self.tmp)
        path = os.path.join(folder, name)
        Image.new("RGB", (640, 480), (len(name) * 20 % 255, 90, 60)).save(path, quality=85)
        photos = self.call("ingest_import_files", {"paths": [path], "patientId": pid,
                                                   "sessionId": sid})
        self.assertEqual(len(photos), 1)
        return photos[0]["id"]

    def pushes(self, pvs):
        return [dict(r, request=json.loads(r["request"]), raw=r["request"])
                for r in self.install.runs("push") if json.loads(r["request"])["pvs"] == pvs]


class EachPhoto(PushCase):
    def test_each_photo_is_queued_pushed_and_recorded(self):
        self.targets(target("Praxis", "vdds-praxis", wantThumbnails=True, thumbX=64, thumbY=48))
        self.settings(autoSend=True, autoSendMoment="eachPhoto")
        pid, sid = self.patient("Chaque", " VDDS-Praxis ", " 42 ")
        photo = self.import_one(pid, sid, "each.jpg")
        done = self.bridge.wait_event(DONE, timeout=120)
        self.assertEqual(done, {"manual": False, "sent": 1, "failed": 0, "skipped": 0, "results": [
            {"target": "Praxis", "ok": True, "timedOut": False, "count": 1,
             "message": "1 photo envoyée vers Praxis"}]})
        [run] = self.pushes("Praxis")
        req = run["request"]
        self.assertEqual(run["raw"], json.dumps(req, separators=(",", ":"), ensure_ascii=False))
        self.assertEqual(list(req), ["pvs", "patid", "items", "timeoutMs"])
        self.assertEqual((req["patid"], req["timeoutMs"]), ("42", 60000))
        [item] = req["items"]
        self.assertEqual(list(item), ["mmoid", "date", "time", "comment", "thumbnail"])
        self.assertEqual(item["mmoid"], "ZELVIO" + photo.encode().hex().upper())
        self.assertRegex(item["date"], r"^\d{8}$")
        self.assertEqual(item["comment"], "Bilan")
        self.assertTrue(run["files"][item["thumbnail"]])
        self.assertEqual(sorted(run["folder"]), sorted(["demande.json", item["mmoid"] + ".jpg"]))
        sent = json.loads(self.sql("SELECT pvs_sent FROM photos WHERE id = ?", (photo,))[0][0])
        self.assertEqual(list(sent), ["praxis"])
        self.assertEqual({k: sent["praxis"][k] for k in ("section", "patid", "mode", "stamp")},
                         {"section": "Praxis", "patid": "42", "mode": "annonce", "stamp": "0|"})
        self.assertEqual(self.queue(), [])
        # The thumbnail stays for the practice program in its work folder.
        with Image.open(item["thumbnail"]) as im:
            self.assertEqual(im.size, (64, 48))


class QueueAndFailures(PushCase):
    def test_refused_then_timed_out_then_accepted(self):
        self.targets(target("Praxis", "vdds-praxis"),
                     push={"Praxis": {"ok": False, "errortext": " non "}})
        self.settings(autoSend=True, autoSendMoment="captureEnd")
        pid, sid = self.patient("Attente", "vdds-praxis", "9")
        photo = self.import_one(pid, sid, "queued.jpg")
        until(lambda: self.queue() == [photo], what="queued photo")
        self.assertEqual(self.install.runs("push"), [])
        self.assertIsNone(self.call("vdds_push_flush", {"reason": "sessionExit"}))
        done = self.bridge.wait_event(DONE, timeout=120)
        self.assertEqual((done["sent"], done["failed"], done["results"][0]["message"]),
                         (0, 1, "Praxis a refusé l'envoi : non"))
        self.assertEqual(self.queue(), [photo])
        self.assertEqual(self.sql("SELECT pvs_sent FROM photos WHERE id = ?", (photo,)), [(None,)])

        self.install.script({"targets": [target("Praxis", "vdds-praxis")],
                             "push": {"Praxis": {"ok": False, "timedOut": True}}})
        self.assertIsNone(self.call("vdds_push_flush", {"reason": "other", "sessionId": sid}))
        done = self.bridge.wait_event(DONE, timeout=120,
                                      pred=lambda p: p["results"][0]["timedOut"])
        self.assertEqual(done["results"][0]["message"], "Praxis n'a pas répondu à l'envoi (1 photo)")
        envoi = os.path.join(self.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds", "envoi")
        self.assertEqual(len(os.listdir(envoi)), 1)  # kept for the practice program
        self.assertEqual(self.queue(), [photo])

        self.install.script({"targets": [target("Praxis", "vdds-praxis")]})
        self.settings(autoSend=True, autoSendMoment="sessionExit")
        self.assertIsNone(self.call("vdds_push_flush", {"reason": "captureEnd"}))
        self.assertEqual(self.queue(), [photo])  # only a session exit flushes now
        self.call("vdds_push_flush", {"reason": "sessionExit"})
        self.assertEqual(self.queue(), [])
        self.assertEqual(len(self.pushes("Praxis")), 3)

    def test_unknown_and_unlinked_photos(self):
        self.targets(target("Praxis", "vdds-praxis"))
        self.settings(autoSend=True, autoSendMoment="captureEnd")
        pid, sid = self.patient("Libre", "", "")
        put_photo(self.catalog, pid, sid, "unlinked-photo")
        summary = self.call("vdds_push_send", {"photoIds": ["unlinked-photo", "elsewhere"]})
        self.assertEqual(summary, {"manual": True, "sent": 0, "failed": 0, "skipped": 1,
                                   "results": []})


class ManualSend(PushCase):
    def test_manual_send_status_button_and_deletions(self):
        self.targets(target("A", "vdds-cab", directImage=True),
                     target("B", "vdds-cab", wantThumbnails=True),
                     target("C", "vdds-cab"))
        self.settings(autoSend=False, sendExcluded=[" c "])
        pid, sid = self.patient("Manuel", "vdds-cab", "7")
        for pho in ("m1", "m2"):
            put_photo(self.catalog, pid, sid, pho, captured_at_exif="2024-03-05 14:07:33")
        self.assertEqual(self.call("vdds_push_button", {"patientId": pid}),
                         {"visible": True, "label": "A, B"})
        summary = self.call("vdds_push_send", {"photoIds": ["m1", "m2"]})
        self.assertEqual((summary["manual"], summary["sent"], summary["failed"]), (True, 4, 0))
        self.assertEqual([r["target"] for r in summary["results"]], ["A", "B"])
        [a] = self.pushes("A")
        items = a["request"]["items"]
        self.assertEqual([i.get("activate") for i in items], [True, None])
        self.assertTrue(all(a["files"][i["image"]] for i in items))
        self.assertNotIn("thumbnail", items[0])
        self.assertEqual((items[0]["date"], items[0]["time"]), ("20240305", "14:07"))
        [b] = self.pushes("B")
        self.assertTrue(all("thumbnail" in i and "image" not in i for i in b["request"]["items"]))
        self.assertEqual(self.pushes("C"), [])

        ids = ["m1"] + ["none-%03d" % i for i in range(399)] + ["m2"]
        status = self.call("vdds_push_status", {"photoIds": ids})
        self.assertEqual(sorted(status), ["m1", "m2"])
        self.assertEqual([(e["name"], e["mode"]) for e in status["m2"]],
                         [("A", "image"), ("B", "annonce")])

        self.assertIsNone(self.call("photo_delete", {"photoId": "m1"}))
        until(lambda: self.sql("SELECT pvs_sent FROM photos WHERE id = 'm1'") == [(None,)],
              timeout=120, what="deletion announced")
        deletions = [r for r in self.install.runs("push")
                     if json.loads(r["request"])["items"][0].get("deleted")]
        self.assertEqual(sorted(json.loads(r["request"])["pvs"] for r in deletions), ["A", "B"])
        for r in deletions:
            self.assertEqual(json.loads(r["request"])["items"],
                             [{"mmoid": "ZELVIO" + b"m1".hex().upper(), "deleted": True,
                               "date": "", "time": ""}])
            self.assertEqual(r["folder"], ["demande.json"])
        # The trashed photo still shows its deliveries until announced; now it has none.
        self.assertNotIn("m1", self.call("vdds_push_status", {"photoIds": ["m1"]}))

    def test_log_status_follows_the_exit_code(self):
        self.install.script({"targets": [], "status_exit": 0})
        self.assertIs(self.call("vdds_log_status"), True)
        self.install.script({"targets": [], "status_exit": 3})
        self.assertIs(self.call("vdds_log_status"), False)


def mmoid(photo):
    return "ZELVIO" + photo.encode().hex().upper()


class RealBridgeProgram(PushCase):
    """The real bridge program lists the programs of a test registry and pushes to them; the
    module of every program is the bridge program's fake practice module, which records what it
    received beside the exchange file and takes the files announced. REFUSING runs that module
    in the mode that refuses every call."""
    bridge_program = os.environ.get("ZELVIO_VDDS_EXE")

    @classmethod
    def app_env(cls):
        cls.registry = os.path.join(cls.install.dir, "VDDS_MMI.INI")
        cls.module = os.path.join(cls.install.dir, "zelvio-vdds")
        cls.refusing = os.path.join(cls.install.dir, "refusing.sh")
        with open(cls.refusing, "w") as f:
            f.write('#!/bin/sh\nZELVIO_VDDS_FAKE_PVS=erreur exec "%s" "$@"\n' % cls.module)
        os.chmod(cls.refusing, 0o755)
        return {"ZELVIO_VDDS_INI": cls.registry, "ZELVIO_VDDS_FAKE_PVS": "ok"}

    def write_registry(self, *programs):
        lines = ["[PVS]"] + ["NAME%d=%s" % (n, p) for n, (p, _) in enumerate(programs, 1)]
        for name, keys in programs:
            lines += ["", "[%s]" % name] + ["%s=%s" % kv for kv in keys.items()]
        with open(self.registry, "wb") as f:
            f.write("".join(l + "\r\n" for l in lines).encode("cp1252"))

    def records(self, patid):
        """(path, record) of the fake module's records for that patient, oldest first."""
        envoi = os.path.join(self.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds", "envoi")
        out = []
        for path in glob.glob(os.path.join(envoi, "*", "zelvio-envoi-*.recu.json")):
            with open(path) as f:
                record = json.load(f)
            if record["patid"] == patid:
                out.append((os.path.getmtime(path), path, record))
        return [(p, r) for _, p, r in sorted(out)]

    def sent(self, photo):
        [(value,)] = self.sql("SELECT pvs_sent FROM photos WHERE id = ?", (photo,))
        return json.loads(value) if value else None

    def bridge_log(self):
        try:
            with open(os.path.join(self.app.log_dir, "vdds.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_each_photo_with_a_program_that_refuses(self):
        self.write_registry(("Cab-1", {"NAME": "Cabinet", "MMOINFIMPORT": self.module,
                                       "WANTTHUMBNAILS": "1", "THUMBNAILSX": "64",
                                       "THUMBNAILSY": "48"}),
                            ("Cab 1", {"NAME": "Refus", "MMOINFIMPORT": self.refusing}))
        self.assertEqual(self.call("vdds_push_targets", {"refresh": True}), [
            target("Cab-1", "vdds-cab-1", "Cabinet", stages="", wantThumbnails=True, thumbX=64,
                   thumbY=48),
            target("Cab 1", "vdds-cab-1", "Refus", stages="")])
        self.settings(autoSend=True, autoSendMoment="eachPhoto")
        pid, sid = self.patient("Réel", "vdds-cab-1", "42")
        photo = self.import_one(pid, sid, "real.jpg")
        done = self.bridge.wait_event(DONE, timeout=120)
        refused = "Refus a refusé l'envoi : Patient inconnu (faux logiciel de gestion)"
        self.assertEqual(done, {"manual": False, "sent": 1, "failed": 1, "skipped": 0, "results": [
            {"target": "Cabinet", "ok": True, "timedOut": False, "count": 1,
             "message": "1 photo envoyée vers Cabinet"},
            {"target": "Refus", "ok": False, "timedOut": False, "count": 1, "message": refused}]})
        [(path, record)] = self.records("42")
        self.assertEqual(record, {"pvs": "Cab-1", "bvs": "ZELVIO", "patid": "42", "prxnr": "1",
                                  "images": [{"mmoid": mmoid(photo), "deleted": False,
                                              "thumbnail": True, "image": False,
                                              "activate": False}]})
        # The module took the thumbnail, the program its request and outcome files.
        self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)])
        self.assertEqual(list(self.sent(photo)), ["cab-1"])
        self.assertEqual({k: self.sent(photo)["cab-1"][k] for k in ("section", "patid", "mode")},
                         {"section": "Cab-1", "patid": "42", "mode": "annonce"})
        self.assertEqual(self.queue(), [photo])  # still owed to the program that refused
        log = self.bridge_log()
        self.assertRegex(log, r"MMOINFIMPORT \[Cab-1\] patient 42 : 1 image\(s\), ERRORLEVEL=0 en")
        self.assertRegex(log, r"MMOINFIMPORT \[Cab 1\] patient 42 : 1 image\(s\), ERRORLEVEL=1 "
                              r"ERRORTEXT=Patient inconnu \(faux logiciel de gestion\) en")

        # A later flush asks only the program that has not taken the photo.
        self.assertIsNone(self.call("vdds_push_flush", {"reason": "captureEnd"}))
        done = self.bridge.wait_event(DONE, timeout=120)
        self.assertEqual([(r["target"], r["message"]) for r in done["results"]],
                         [("Refus", refused)])
        self.assertEqual(len(self.records("42")), 1)

        # Once its module accepts, the photo leaves the queue with both deliveries recorded.
        self.write_registry(("Cab-1", {"NAME": "Cabinet", "MMOINFIMPORT": self.module}),
                            ("Cab 1", {"NAME": "Refus", "MMOINFIMPORT": self.module}))
        self.assertIsNone(self.call("vdds_push_flush", {"reason": "captureEnd"}))
        done = self.bridge.wait_event(DONE, timeout=120)
        self.assertEqual(done["results"], [{"target": "Refus", "ok": True, "timedOut": False,
                                            "count": 1, "message": "1 photo envoyée vers Refus"}])
        self.assertEqual(self.queue(), [])
        self.assertEqual(sorted(self.sent(photo)), ["cab 1", "cab-1"])
        [_, (_, record)] = self.records("42")
        self.assertEqual((record["pvs"], record["images"][0]["thumbnail"]), ("Cab 1", False))

    def test_manual_images_then_a_deletion(self):
        self.write_registry(("Cab-1", {"NAME": "Cabinet", "MMOINFIMPORT": self.module,
                                       "DIRECTIMAGEIMPORT": "1"}))
        self.assertEqual(self.call("vdds_push_targets", {"refresh": True}),
                         [target("Cab-1", "vdds-cab-1", "Cabinet", stages="", directImage=True)])
        self.settings(autoSend=False)
        pid, sid = self.patient("Images", "vdds-cab-1", "77")
        for pho in ("d1", "d2"):
            put_photo(self.catalog, pid, sid, pho, captured_at_exif="2024-03-05 14:07:33")
        summary = self.call("vdds_push_send", {"photoIds": ["d1", "d2"]})
        self.assertEqual(summary, {"manual": True, "sent": 2, "failed": 0, "skipped": 0,
                                   "results": [{"target": "Cabinet", "ok": True,
                                                "timedOut": False, "count": 2,
                                                "message": "2 photos envoyées vers Cabinet"}]})
        [(path, record)] = self.records("77")
        image = {"deleted": False, "thumbnail": False, "image": True}
        self.assertEqual(record["images"], [dict(image, mmoid=mmoid("d1"), activate=True),
                                            dict(image, mmoid=mmoid("d2"), activate=False)])
        self.assertEqual(os.listdir(os.path.dirname(path)), [os.path.basename(path)])
        status = self.call("vdds_push_status", {"photoIds": ["d1", "d2"]})
        self.assertEqual({k: [(e["name"], e["mode"]) for e in v] for k, v in status.items()},
                         {"d1": [("Cabinet", "image")], "d2": [("Cabinet", "image")]})

        self.assertIsNone(self.call("photo_delete", {"photoId": "d1"}))
        until(lambda: self.sent("d1") is None, timeout=120, what="deletion announced")
        # The announcement hands no file: its folder goes, record included; the bridge
        # program's log shows what the module was given and its answer.
        self.assertEqual([p for p, _ in self.records("77")], [path])
        log = self.bridge_log()
        self.assertIn("[MMOS] COUNT=1\n[MMO1] MMOID=%s | PRXNR=1 | TYPE=DELETE | TYPENR=0\n"
                      % mmoid("d1"), log)
        self.assertRegex(log, r"MMOINFIMPORT \[Cab-1\] patient 77 : 1 image\(s\), ERRORLEVEL=0 en")
        self.assertEqual(list(self.sent("d2")), ["cab-1"])


class NotInstalled(unittest.TestCase):
    def test_without_the_bridge_program(self):
        install = StandInInstall(with_stand_in=False)
        self.addCleanup(install.remove)
        with install.app() as app:
            b = app.bridge
            with self.assertRaises(CommandError) as e:
                b.call("vdds_push_send", {"photoIds": ["x"]})
            self.assertEqual(str(e.exception),
                             "La passerelle avec le logiciel de gestion n'est pas installée sur ce poste.")
            self.assertEqual(b.call("vdds_push_targets", {}), [])
            self.assertIs(b.call("vdds_log_status", {}), False)
            self.assertIsNone(b.call("vdds_push_flush", {"reason": "sessionExit"}))
            self.assertEqual(b.call("vdds_push_button", {"patientId": "p"}),
                             {"visible": False, "label": ""})
            self.assertEqual(b.call("vdds_push_status", {"photoIds": []}), {})


if __name__ == "__main__":
    unittest.main()
