"""The five identity commands against what the system says (`ip -j`, `hostname`), in a network
namespace of the test's own with a known adapter, and the signaling commands."""
import json
import socket
import subprocess
import unittest

import mobile_fixtures as mf
from token_fixtures import smbios_table, uuid_text
from zelvio_client import CommandError

IN_NETNS = mf.enter_namespace()
UUID = bytes.fromhex("0a0b0c0d0e0fa0b0c0d0e0f0abcdef1a")


def ip_json(*args):
    return json.loads(subprocess.run(["ip", "-j"] + list(args), capture_output=True, text=True,
                                     check=True).stdout)


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Identity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import os
        import tempfile
        cls.dir = tempfile.mkdtemp(prefix="zelvio-e2e-identity-")
        table = os.path.join(cls.dir, "DMI")
        with open(table, "wb") as f:
            f.write(smbios_table(UUID))
        cls.app = mf.started_app(env={"ZELVIO_SMBIOS_TABLE": table})
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        import shutil
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {})

    def test_the_commands_agree_with_the_system(self):
        addresses = [a["local"] for link in ip_json("addr") for a in link.get("addr_info", [])
                     if a["family"] == "inet" and not a["local"].startswith("127.")]
        self.assertEqual(self.call("get_local_ip"), mf.ADDRESS)
        self.assertIn(self.call("get_local_ip"), addresses)
        first = next(l["address"] for l in ip_json("link") if l["address"] != "00:00:00:00:00:00")
        self.assertEqual(self.call("get_mac_address"), first.upper())
        self.assertEqual(self.call("get_mac_address"), mf.MAC.upper())
        host = subprocess.run(["hostname"], capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(self.call("get_hostname"), host)
        info = self.bridge.raw("get_network_info", {"port": 0})
        self.assertIn('"ok":{"host":"10.9.0.2","port":0,"mac":"02:00:4C:4F:4F:50","pcName":',
                      json.dumps(info, separators=(",", ":")))
        self.assertEqual(self.call("get_network_info", {"port": 9001})["port"], 9001)
        for bad in (70000, -1, "9001", None):
            with self.assertRaises(CommandError, msg=bad):
                self.call("get_network_info", {"port": bad})

    def test_the_machine_identifier_is_read_once(self):
        expected = uuid_text(UUID)
        self.assertEqual(self.call("get_hardware_id"), expected)
        reads = self.app.log_text().count("[hardware_id] Lecture UUID BIOS")
        self.assertEqual(self.call("get_hardware_id"), expected)
        self.assertEqual(self.app.log_text().count("[hardware_id] Lecture UUID BIOS"), reads)
        self.assertLessEqual(reads, 1)

    def test_signaling_answers_are_fixed_and_a_headless_window_has_no_pixels(self):
        for _ in range(2):
            with self.assertRaises(CommandError) as e:
                self.call("webrtc_start_signaling")
            self.assertRegex(str(e.exception),
                             r"^Le signaling local est désactivé\. Utilisez le serveur central \(.+\)\.$")
        self.assertEqual(self.call("webrtc_get_signaling_status"), {"isRunning": False})
        self.assertIsNone(self.call("webrtc_stop_signaling"))
        self.assertEqual(self.bridge.raw("webrtc_capture_frame", {}).get("err"), "PrintWindow a échoué")


if __name__ == "__main__":
    unittest.main()
