"""Phone WebSocket sessions through the real program, in a network namespace of the test's own:
greeting and pings, identification under the pairing lock, replacement, clean-up, idleness."""
import os
import shutil
import tempfile
import time
import unittest

import mobile_fixtures as mf
from zelvio_client import CommandError

IN_NETNS = mf.enter_namespace()


class PhoneCase(unittest.TestCase):
    app_env = None

    @classmethod
    def setUpClass(cls):
        cls.app = mf.server_app(env=cls.app_env)
        cls.bridge = cls.app.bridge
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-phone-")
        cls.bridge.call("catalog_create", {"params": {"path": os.path.join(cls.root, "Catalogue")}})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.phones = []

    def tearDown(self):
        for p in self.phones:
            p.close()
        if "ACTIVE" in self.app.log_text().rpartition("Session de capture mobile: ")[2][:6]:
            mf.switch_capture(self.app, lambda: self.bridge.call("ingest_stop_server"))
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": False})

    def phone(self, **kw):
        p = mf.Phone(**kw)
        self.phones.append(p)
        self.assertEqual(p.status, 101)
        self.assertEqual(p.message(), {"type": "connection",
                                       "payload": {"message": "Connected to Zelvio server"}})
        return p

    def start_capture(self):
        mf.switch_capture(self.app, lambda: self.bridge.call(
            "ingest_start_server", {"method": "mobile", "sessionId": "s1", "patientId": "p1"}))

    def accepted(self, phone, device_id, name="Phone"):
        phone.identify(device_id, name)
        self.assertEqual(phone.message(), {"type": "mobile:identified", "payload": {
            "success": True, "capabilities": {"photoAck": True}}})
        return self.bridge.wait_event("mobile:connected", timeout=30,
                                      pred=lambda p: p["deviceId"] == device_id)

    def refused(self, phone, device_id):
        phone.identify(device_id)
        self.assertEqual(phone.message(), {"type": "capture:inactive", "payload": {
            "message": "Aucune session de capture en cours sur ce poste"}})
        self.assertTrue(phone.closed_by_server())


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Identification(PhoneCase):
    def test_greeting_is_followed_at_once_by_a_ping_and_pings_are_answered(self):
        p = mf.Phone()
        self.phones.append(p)
        self.assertEqual(p.frame()[0], 1)
        self.assertEqual(p.frame(), (9, b""))
        p.send(9, b"hello")
        self.assertEqual(p.frame(), (10, b"hello"))

    def test_without_capture_a_phone_is_refused_even_with_pairing_allowed(self):
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        self.refused(self.phone(), "dev-A")
        self.app.wait_log("[MobileServer] Appairage refusé (Phone depuis 127.0.0.1) : "
                          "pas de session de capture mobile active")

    def test_pairing_lock_admits_only_phones_known_in_this_capture_session(self):
        self.start_capture()
        self.refused(self.phone(), "dev-A")  # pairing locked, phone unknown
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        p = self.phone()
        event = self.accepted(p, "dev-A", "Pixel de Léa")
        self.assertEqual(list(event), ["deviceId", "deviceName", "model", "os", "ipAddress", "connectedAt"])
        self.assertEqual((event["deviceName"], event["ipAddress"]), ("Pixel de Léa", "127.0.0.1"))
        self.assertTrue(event["connectedAt"].endswith("+00:00"), event["connectedAt"])
        # The status reply describes the connected phone, whichever session asks.
        other = self.phone()
        other.send_json({"type": "mobile:status"})
        reply = other.message()
        self.assertEqual(reply["type"], "mobile:status")
        self.assertEqual(reply["payload"], dict(isConnected=True, **event))
        p.close()
        self.bridge.wait_event("mobile:disconnected", timeout=60)
        # Reconnection with pairing locked: known in this capture session.
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": False})
        again = self.phone()
        self.accepted(again, "dev-A")
        # The end of the reception closes the phone, and the next session knows it no more.
        mf.switch_capture(self.app, lambda: self.bridge.call("ingest_stop_server"))
        self.assertTrue(again.closed_by_server())
        self.app.wait_log("[MobileServer] Déconnexion du mobile pilotée par le desktop")
        self.bridge.wait_event("mobile:disconnected", timeout=60)
        self.start_capture()
        self.refused(self.phone(), "dev-A")

    def test_a_second_phone_replaces_the_first_without_disconnecting_it(self):
        self.start_capture()
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        a, b = self.phone(), self.phone()
        self.accepted(a, "dev-A")
        self.accepted(b, "dev-B")
        a.close()
        self.app.wait_log("[MobileServer] Ignore: session ")
        b.close()
        self.bridge.wait_event("mobile:disconnected", timeout=60)
        names = [e["event"] for e in self.bridge.all_events if e["event"].startswith("mobile:")]
        self.assertEqual(names.count("mobile:disconnected"), 1, names)

    def test_invalid_messages_are_logged_and_the_session_goes_on(self):
        self.start_capture()
        self.bridge.call("mobile_set_pairing_allowed", {"allowed": True})
        p = self.phone()
        # An identification that cannot be read is answered, naming what is wrong, and changes
        # nothing; other unreadable frames are only logged.
        p.send_json({"type": "mobile:identify"})
        p.send_json({"type": "mobile:hello", "payload": None})
        p.send_json({"type": "mobile:identify", "payload": {"deviceId": "dev-A",
                                                            "deviceName": "n", "model": "m"}})
        p.send(1, b'{"payload": null, "type": "mobile:status"}')
        for field in ("payload", "os"):
            answer = p.message()
            self.assertEqual(answer["type"], "mobile:identified")
            self.assertEqual(list(answer["payload"]), ["success", "capabilities", "error"])
            self.assertFalse(answer["payload"]["success"])
            self.assertTrue(answer["payload"]["error"].startswith("Identification illisible : "))
            self.assertIn("`%s`" % field, answer["payload"]["error"])
        self.assertEqual(p.message(), {"type": "mobile:status", "payload": {"isConnected": False}})
        self.app.wait_log("[MobileServer] Message WS invalide: ")
        self.assertIn(' - {"type": "mobile:hello", "payload": null}', self.app.log_text())
        self.accepted(p, "dev-A")

    def test_a_message_above_one_mebibyte_ends_the_session(self):
        p = self.phone()
        try:
            p.send(1, b'"' + b"x" * (1024 * 1024 + 16) + b'"')
        except OSError:
            pass  # the server may hang up before the whole frame is sent
        self.assertTrue(p.closed_by_server())
        self.app.wait_log("[MobileServer] Erreur WebSocket: ")


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Idleness(PhoneCase):
    app_env = {"ZELVIO_MOBILE_PING_MS": "300", "ZELVIO_MOBILE_IDLE_MS": "1500"}

    def test_a_silent_phone_is_dropped_and_a_talking_one_is_kept(self):
        silent, talking = self.phone(), self.phone()
        deadline = time.time() + 4
        while time.time() < deadline:  # answering pings is all the talking phone does
            op, data = talking.frame()
            if op == 9:
                talking.send(10, data)
        self.assertTrue(silent.closed_by_server())
        self.app.wait_log("[MobileServer] Mobile inactif depuis ")
        talking.send_json({"type": "mobile:status"})
        self.assertEqual(talking.message()["type"], "mobile:status")


if __name__ == "__main__":
    unittest.main()
