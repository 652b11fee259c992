"""Saved Canon camera profiles through the real program: validation, the store in the per-user
data folder, list order by last use and creation."""
import json
import os
import time
import unittest

from zelvio_client import App, CommandError


class CcapiProfilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.b = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def error(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.b.call(cmd, args)
        return str(e.exception)

    def create(self, name, **kw):
        args = {"name": name, "ip": "192.168.1.20", "port": 8080, "apiVersion": "ver100"}
        args.update(kw)
        return self.b.call("create_ccapi_profile", args)

    def test_validation_and_the_first_rule_broken(self):
        base = {"name": "R5", "ip": "192.168.1.20", "port": 8080, "apiVersion": "ver100"}
        cases = [
            ({"name": "   "}, "Profile name cannot be empty"),
            ({"name": "x" * 51}, "Profile name too long (max 50 characters)"),
            ({"ip": "192.168.1"}, "IP must have 4 octets"),
            ({"ip": "192.168.1.256"}, "Invalid IP octet: 256"),
            ({"port": 0}, "Port must be 1-65535"),
            ({"name": "", "ip": "1.2", "port": 0}, "Profile name cannot be empty"),
            ({"apiVersion": "VER100"}, "Invalid API version. Must be ver100, ver110, ver120, or ver130"),
        ]
        for change, want in cases:
            self.assertEqual(self.error("create_ccapi_profile", dict(base, **change)), want, change)
        self.assertIn("port", self.error("create_ccapi_profile", dict(base, port=70000)))
        self.assertEqual(self.error("test_ccapi_connection", {"ip": "1.2.3", "port": 80, "apiVersion": "ver100"}),
                         "IP must have 4 octets")
        self.assertEqual(self.b.call("test_ccapi_connection", {"ip": "10.9.9.9", "port": 80, "apiVersion": "ver130"}),
                         {"status": "test_mode",
                          "message": "Connection test should be performed in JavaScript with proxyFetch"})

    def test_life_of_a_profile_and_the_list_order(self):
        for p in self.b.call("list_ccapi_profiles"):
            self.b.call("delete_ccapi_profile", {"id": p["id"]})
        spaced = " " + "n" * 50 + " "
        a = self.create(spaced, description="premier")
        self.assertEqual(list(a), ["id", "name", "description", "ip", "port", "api_version", "device_model",
                                   "device_serial", "last_used_at", "created_at", "updated_at"])
        self.assertEqual(a["name"], spaced)
        self.assertRegex(a["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(a["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(a["created_at"], a["updated_at"])
        self.assertIsNone(a["device_model"])
        time.sleep(1.1)  # creation times have whole seconds
        b = self.create("B")
        time.sleep(1.1)
        c = self.create("C")
        order = lambda: [p["id"] for p in self.b.call("list_ccapi_profiles")]
        self.assertEqual(order(), [c["id"], b["id"], a["id"]])
        for p in self.b.call("list_ccapi_profiles"):  # each as create answered it
            self.assertEqual(list(p), list(a))
        self.assertIsNone(self.b.call("update_ccapi_profile_last_used", {"id": a["id"]}))
        self.assertEqual(order(), [a["id"], c["id"], b["id"]])

        updated = self.b.call("update_ccapi_profile", {"id": a["id"], "name": "A2", "ip": "10.0.0.5", "port": 443,
                                                        "apiVersion": "ver130"})
        self.assertIsNone(updated["description"])  # cleared when not given
        self.assertEqual(updated["created_at"], a["created_at"])
        self.assertIsNotNone(updated["last_used_at"])
        self.b.call("update_ccapi_profile_device_info", {"id": b["id"], "deviceModel": "EOS R5", "deviceSerial": ""})
        got = self.b.call("get_ccapi_profile", {"id": b["id"]})
        self.assertEqual((got["device_model"], got["device_serial"]), ("EOS R5", ""))

        missing = {"id": "nope"}
        self.assertIsNone(self.b.call("get_ccapi_profile", missing))
        for cmd, extra in (("update_ccapi_profile", {"name": "x", "ip": "1.2.3.4", "port": 1, "apiVersion": "ver100"}),
                           ("update_ccapi_profile_device_info", {"deviceModel": "m", "deviceSerial": "s"}),
                           ("update_ccapi_profile_last_used", {})):
            self.assertEqual(self.error(cmd, dict(missing, **extra)), "Profile not found")
        self.assertIsNone(self.b.call("delete_ccapi_profile", missing))

        # The store: one entry per profile, keyed by its id; an unreadable value is left out of the
        # list, answered as null, and refused by the commands that change it.
        store = os.path.join(self.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", ".profiles.dat")
        with open(store) as f:
            data = json.load(f)
        self.assertEqual(sorted(data), sorted([a["id"], b["id"], c["id"]]))
        self.assertEqual(data[b["id"]]["device_model"], "EOS R5")
        data["broken"] = {"id": "broken", "port": "x"}
        with open(store, "w") as f:
            json.dump(data, f)
        self.assertEqual(len(order()), 3)
        self.assertIsNone(self.b.call("get_ccapi_profile", {"id": "broken"}))
        self.assertEqual(self.error("update_ccapi_profile_last_used", {"id": "broken"}), "Invalid profile data")
        self.b.call("delete_ccapi_profile", {"id": "broken"})
        self.b.call("delete_ccapi_profile", {"id": c["id"]})
        self.assertEqual(sorted(order()), sorted([a["id"], b["id"]]))


if __name__ == "__main__":
    unittest.main()
