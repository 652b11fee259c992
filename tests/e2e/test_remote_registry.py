"""The tablet registry and the outbox through the bridge, as the page calls them, without any
tablet connected: listing, renaming, sending, cancelling and forgetting, and the registry file
surviving a kill in the middle of a burst of saves."""
import datetime
import json
import os
import shutil
import signal
import stat
import tempfile
import time
import unittest

from zelvio_client import App, CommandError

TOKEN = "A" * 32


def ago(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return t.replace(microsecond=0).isoformat()


def entry(id_, status, created, features=(), **extra):
    e = {"id": id_, "token": TOKEN if status == "active" else id_ * 4, "status": status, "createdAt": created,
         "lastSeen": None, "deviceId": None, "deviceName": None, "model": None, "os": None,
         "features": list(features), "label": None}
    e.update(extra)
    return e


class RemoteRegistry(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-remote-")
        home = os.path.join(self.root, "home")
        self.devices = os.path.join(home, ".config", "fr.zelvio.desktop", "remote_devices.json")
        self.outbox = os.path.join(home, ".local", "share", "fr.zelvio.desktop", "remote-outbox")
        os.makedirs(os.path.dirname(self.devices))
        self.fixture = [entry("tab-1", "active", ago(3600), ["inbox"], deviceName="Tab", deviceId="T1"),
                        entry("young", "pending", ago(60)), entry("stale", "pending", ago(1200))]
        with open(self.devices, "w") as f:
            json.dump(self.fixture, f, indent=2)
        self.app = App(root=self.root)
        self.bridge = self.app.bridge

    def tearDown(self):
        self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def read_file(self):
        with open(self.devices) as f:
            text = f.read()
        self.assertEqual(text, json.dumps(json.loads(text), indent=2, ensure_ascii=False))
        return json.loads(text)

    def test_list_rename_send_cancel_forget(self):
        listed = self.bridge.call("remote_devices_list")
        self.assertEqual([d["id"] for d in listed], ["tab-1", "young"])
        self.assertEqual(list(listed[0]), ["id", "status", "createdAt", "lastSeen", "deviceName", "model", "os",
                                           "label", "canReceive", "connected", "viewing"])
        self.assertEqual((listed[0]["canReceive"], listed[0]["connected"]), (True, False))
        # The purge at start stays in memory until a save.
        self.assertEqual(len(self.read_file()), 3)
        self.assertIsNone(self.bridge.call("remote_device_rename", {"id": "tab-1", "label": "  Salle 1 "}))
        self.assertEqual([e["id"] for e in self.read_file()], ["tab-1", "young"])
        self.assertEqual(self.read_file()[0]["label"], "Salle 1")
        self.assertEqual(stat.S_IMODE(os.stat(self.devices).st_mode), 0o600)
        with self.assertRaises(CommandError) as e:
            self.bridge.call("remote_device_rename", {"id": "nobody", "label": "x"})
        self.assertEqual(str(e.exception), "Appareil inconnu")
        self.assertEqual(self.bridge.call("remote_connected_count"), 0)
        with self.assertRaises(CommandError) as e:
            self.bridge.call("remote_publish", {"message": {"payload": {}}})
        self.assertEqual(str(e.exception), "Message sans type")

        src = os.path.join(self.app.root, "src")
        for name, data in (("photo.JPG", b"jpeg"), ("scan.tif", b"tiff"), ("one/a.jpg", b"first"),
                           ("two/a.jpg", b"second")):
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        batch = "0b5e3a52-8a34-4c1e-9d3f-6f1f2f3a4b5c"
        with self.assertRaises(CommandError) as e:
            self.bridge.call("remote_send_files", {"deviceId": "young", "batchId": batch, "paths": []})
        self.assertEqual(str(e.exception), "L'appli Zelvio de cet appareil doit être mise à jour pour recevoir des photos")
        paths = [os.path.join(src, p) for p in ("photo.JPG", "scan.tif", "missing.jpg", "one/a.jpg", "two/a.jpg")]
        self.assertIsNone(self.bridge.call("remote_send_files", {"deviceId": "tab-1", "batchId": batch, "paths": paths}))
        ev = self.bridge.wait_event("remote:outbox", timeout=60)
        self.assertEqual((ev["state"], ev["total"], ev["deviceName"]), ("waiting", 3, "Salle 1"))
        with open(os.path.join(self.outbox, batch, "batch.json")) as f:
            record = json.load(f)
        self.assertEqual([x["name"] for x in record["files"]], ["photo.JPG", "a.jpg", "a-2.jpg"])
        with open(os.path.join(self.outbox, batch, "a-2.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"second")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("remote_send_files", {"deviceId": "tab-1", "batchId": batch, "paths": paths})
        self.assertEqual(str(e.exception), "Lot déjà existant")

        self.assertIsNone(self.bridge.call("remote_outbox_cancel", {"batchId": batch}))
        self.assertEqual(self.bridge.wait_event("remote:outbox", timeout=60)["state"], "cancelled")
        self.assertFalse(os.path.exists(os.path.join(self.outbox, batch)))
        self.assertIsNone(self.bridge.call("remote_device_forget", {"id": "tab-1"}))
        devices = self.bridge.wait_event("remote:devices", timeout=60, pred=lambda p: len(p) == 1)
        self.assertEqual(devices[0]["id"], "young")
        self.assertEqual([e["id"] for e in self.read_file()], ["young"])

    def test_kill_during_a_burst_of_saves_leaves_a_whole_file(self):
        ids = [self.bridge.send({"cmd": "remote_device_rename", "args": {"id": "tab-1", "label": "Salle %d" % i}})
               for i in range(50)]
        # Killed once the first rename is saved, while the others are still being written.
        self.assertEqual(self.bridge.wait(ids[0]), {"id": ids[0], "ok": None})
        os.kill(self.app.proc.pid, signal.SIGKILL)
        self.app.proc.wait()
        entries = self.read_file()
        self.assertEqual([e["id"] for e in entries], ["tab-1", "young"])
        self.assertRegex(entries[0]["label"], r"^Salle \d+$")


if __name__ == "__main__":
    unittest.main()
