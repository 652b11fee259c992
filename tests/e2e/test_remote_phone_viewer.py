"""A capture phone paired as a tablet viewer over its own WebSocket, and tablet sessions against a
registry written before the start, in a network namespace of the test's own: pairings the start
keeps or refuses, a phone's entry found again, the token it receives opening /remote/ws, and a
silent tablet dropped by the idle rule (shortened here)."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import mobile_fixtures as mf
from tablet_fixtures import Tablet

IN_NETNS = mf.enter_namespace()


def ago(seconds):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds)
    return t.replace(microsecond=0).isoformat()


def entry(id_, status, created, **extra):
    e = {"id": id_, "token": (id_ * 8)[:32], "status": status, "createdAt": created, "lastSeen": None,
         "deviceId": None, "deviceName": None, "model": None, "os": None, "features": [], "label": None}
    e.update(extra)
    return e


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class PhoneViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-phone-viewer-")
        app_root = os.path.join(cls.root, "app")
        cls.devices_path = os.path.join(app_root, "home", ".config", "fr.zelvio.desktop", "remote_devices.json")
        os.makedirs(os.path.dirname(cls.devices_path))
        # Well inside (and well past) the 600 s window, however slow the start.
        cls.fixture = [entry("phone-old", "active", ago(7200), deviceId="PHONE-1", deviceName="Pixel", lastSeen=ago(7000)),
                       entry("young", "pending", ago(120)), entry("stale", "pending", ago(700))]
        with open(cls.devices_path, "w") as f:
            json.dump(cls.fixture, f, indent=2)
        cls.app = mf.server_app(root=app_root, env={"ZELVIO_REMOTE_PING_MS": "200", "ZELVIO_REMOTE_IDLE_MS": "1500"})
        cls.bridge = cls.app.bridge
        try:
            cls.bridge.call("catalog_create", {"params": {"path": os.path.join(cls.root, "Catalogue")}})
            mf.switch_capture(cls.app, lambda: cls.bridge.call(
                "ingest_start_server", {"method": "mobile", "sessionId": "s1", "patientId": "p1"}))
            cls.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def entries(self):
        with open(self.devices_path) as f:
            return json.load(f)

    def phone(self, device_id, features):
        p = mf.Phone()
        self.addCleanup(p.close)
        self.assertEqual(p.message()["type"], "connection")
        p.identify(device_id, "Pixel", features=features)
        self.assertEqual(p.message()["type"], "mobile:identified")
        return p

    def next_is_status(self, phone):
        """The phone's next message answers a status request sent now: nothing came between."""
        phone.send_json({"type": "mobile:status"})
        self.assertEqual(phone.message()["type"], "mobile:status")

    def test_phone_gets_its_entry_again_and_its_token_opens_a_session(self):
        p = self.phone("PHONE-1", ["remote-pairing", "remote-pairing"])
        frame = p.message()
        self.assertEqual((list(frame), frame["type"]), (["payload", "type"], "remote:pairing"))
        payload = frame["payload"]
        self.assertEqual(list(payload), sorted(payload))
        self.assertEqual((payload["p"], payload["h"], payload["t"]), (9001, mf.ADDRESS, self.fixture[0]["token"]))
        self.next_is_status(p)  # one pairing for the repeated value
        phone_entry = [e for e in self.entries() if e["deviceId"] == "PHONE-1"]
        self.assertEqual(len(phone_entry), 1)
        changed = {k for k in phone_entry[0] if phone_entry[0][k] != self.fixture[0][k]}
        self.assertEqual(changed, {"lastSeen"})

        # Letter case counts: no pairing.
        p2 = self.phone("PHONE-2", ["Remote-Pairing"])
        self.next_is_status(p2)
        self.assertEqual([e for e in self.entries() if e["deviceId"] == "PHONE-2"], [])

        # A new phone gets an active entry at once, and its token is a tablet token.
        p3 = self.phone("PHONE-3", ["remote-pairing"])
        token = p3.message()["payload"]["t"]
        new = [e for e in self.entries() if e["deviceId"] == "PHONE-3"][0]
        self.assertEqual((new["status"], new["token"], new["features"], new["label"], new["lastSeen"]),
                         ("active", token, [], None, new["createdAt"]))
        viewer = Tablet(header=token)
        self.addCleanup(viewer.close)
        self.assertEqual(viewer.status, 101)
        viewer.hello(device_id="PHONE-3", name="Pixel")
        self.assertEqual(viewer.message()["type"], "welcome")

    def test_one_connection_pairs_a_few_phones_at_most(self):
        p = mf.Phone()
        self.addCleanup(p.close)
        self.assertEqual(p.message()["type"], "connection")
        refused = {"payload": {"message": "Accès visionneuse non envoyé : cette connexion a déjà "
                                          "appairé 3 appareils, le maximum"},
                   "type": "remote:pairing-failed"}
        # (the phone identified, whether it is paired): a phone identified again counts once.
        for device_id, paired in (("LOT-1", True), ("LOT-2", True), ("LOT-1", True),
                                  ("LOT-3", True), ("LOT-4", False), ("LOT-2", True),
                                  ("LOT-5", False)):
            p.identify(device_id, "Pixel", features=["remote-pairing"])
            self.assertTrue(p.message()["payload"]["success"], device_id)
            frame = p.message()
            if paired:
                self.assertEqual(frame["type"], "remote:pairing", device_id)
            else:
                self.assertEqual(frame, refused, device_id)
        self.app.wait_log("[MobileServer] Appairage visionneuse refusé (Pixel depuis ")
        self.assertEqual(sorted(e["deviceId"] for e in self.entries()
                                if (e["deviceId"] or "").startswith("LOT-")),
                         ["LOT-1", "LOT-2", "LOT-3"])
        # The bound is the connection's: another one pairs a phone the first could not.
        other = self.phone("LOT-4", ["remote-pairing"])
        self.assertEqual(other.message()["type"], "remote:pairing")

    def test_without_a_route_the_phone_and_the_page_are_told(self):
        subprocess.run(["ip", "route", "del", "default"], check=True)
        self.addCleanup(subprocess.run, ["ip", "route", "add", "default", "via", "10.9.0.1"],
                        check=True)
        p = self.phone("PHONE-4", ["remote-pairing"])
        frame = p.message()
        self.assertEqual((list(frame), frame["type"]), (["payload", "type"], "remote:pairing-failed"))
        self.assertTrue(frame["payload"]["message"].startswith("Accès visionneuse non envoyé : "),
                        frame)
        told = self.bridge.wait_event("remote:pairing-failed", timeout=30,
                                      pred=lambda e: e["deviceId"] == "PHONE-4")
        self.assertEqual(told, {"deviceId": "PHONE-4", "deviceName": "Pixel",
                                "message": frame["payload"]["message"]})
        self.assertEqual([e for e in self.entries() if e["deviceId"] == "PHONE-4"], [])

    def test_start_keeps_young_pairings_and_idle_tablets_are_dropped(self):
        stale = Tablet(header=self.fixture[2]["token"])
        self.addCleanup(stale.close)
        self.assertEqual(stale.status, 401)
        young = Tablet(token=self.fixture[1]["token"])
        self.addCleanup(young.close)
        self.assertEqual(young.status, 101)
        young.hello(device_id="TAB-Y")
        welcome = young.message()
        self.assertEqual(welcome["type"], "welcome")
        self.assertEqual([e["status"] for e in self.entries() if e["id"] == "young"], ["active"])
        # Pings unanswered and nothing sent: the session is dropped, and the page told.
        self.assertTrue(young.closed_by_server(timeout=60))
        self.bridge.wait_event("remote:disconnected", pred=lambda p: p["connId"] == welcome["payload"]["connId"])
        self.app.wait_log("[Remote] Tablette A inactif, connexion considérée morte")


if __name__ == "__main__":
    unittest.main()
