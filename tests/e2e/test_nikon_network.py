"""The camera link seen from the network, in a network namespace of its own whose loopback
carries multicast: a camera announced by mDNS (python3-zeroconf) found by a scan and by a
reconnection at its new port, the pairing as a packet dissector reads it, and the stand-in
camera checked against another PTP/IP initiator (gphoto2)."""
import os
import socket
import subprocess
import tempfile
import time
import unittest

from netns_fixture import INSIDE, run_inside, set_up_namespace
from ptpip_camera import Camera
from zelvio_client import CatalogTestCase


class NetworkNamespaceTest(unittest.TestCase):
    """Runs the inner tests in a new user and network namespace."""

    @unittest.skipIf(INSIDE, "already inside")
    def test_inside_a_namespace(self):
        run_inside(self, "test_nikon_network.InNamespace", 400)


def setUpModule():
    set_up_namespace()


@unittest.skipUnless(INSIDE, "runs inside the namespace only")
class InNamespace(CatalogTestCase):
    app_env = {"ZELVIO_MDNS_INTERFACE": "127.0.0.1"}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Reseau", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})

    def announce(self, port):
        from zeroconf import IPVersion, ServiceInfo, Zeroconf
        zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
        info = ServiceInfo("_ptp._tcp.local.", "Z 8._ptp._tcp.local.", port=port,
                           addresses=[socket.inet_aton("127.0.0.1")], server="z8.local.",
                           properties={"model": "Z 8"})
        zc.register_service(info)

        done = []

        def withdraw():
            if not done:
                done.append(1)
                zc.unregister_service(info)
                zc.close()
        self.addCleanup(withdraw)
        return withdraw

    def test_scan_and_reconnect_at_a_new_port(self):
        first = Camera()
        self.addCleanup(first.close)
        withdraw = self.announce(first.port)
        found = self.bridge.call("nikon_scan", {"windowMs": 1500})
        self.assertEqual(found, [{"name": "Z 8", "fullname": "Z 8._ptp._tcp.local.",
                                  "addr": "127.0.0.1:%d" % first.port}])
        self.bridge.call("nikon_start_pairing", {"addr": found[0]["addr"], "sessionId": self.sid,
                                                 "patientId": self.pid,
                                                 "bonjourFullname": "z 8._PTP._tcp.local."})
        self.bridge.call("nikon_confirm_pairing")
        first.wait_op(0x9010)
        self.bridge.call("nikon_disconnect")
        profile = self.bridge.call("nikon_list_profiles")[0]
        first.close()
        withdraw()
        moved = Camera()
        self.addCleanup(moved.close)
        self.announce(moved.port)
        status = self.bridge.call("nikon_reconnect", {"profileId": profile["id"], "sessionId": self.sid,
                                                      "patientId": self.pid})
        self.assertTrue(status["connected"])
        moved.wait_op(0x9010)
        self.assertEqual(self.bridge.call("nikon_list_profiles")[0]["lastAddr"], "127.0.0.1:%d" % moved.port)
        self.bridge.call("nikon_disconnect")

    def test_pairing_as_the_dissector_reads_it(self):
        camera = Camera()
        self.addCleanup(camera.close)
        pcap = os.path.join(tempfile.mkdtemp(prefix="zelvio-pcap-"), "pairing.pcap")
        cap = subprocess.Popen(["tshark", "-q", "-i", "lo", "-w", pcap, "-f", "tcp port %d" % camera.port],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(cap.kill)
        # tshark says it captures before it does: knock on the port until the file shows it.
        deadline = time.time() + 60
        while True:
            socket.create_connection(("127.0.0.1", camera.port)).close()
            time.sleep(0.2)
            seen = subprocess.run(["tshark", "-r", pcap], capture_output=True, text=True).stdout
            if seen.strip() or time.time() > deadline:
                break
        self.bridge.call("nikon_start_pairing", {"addr": camera.addr, "sessionId": self.sid, "patientId": self.pid})
        self.bridge.call("nikon_confirm_pairing")
        camera.wait_op(0x9010)
        self.bridge.call("nikon_disconnect")
        camera.wait_op(0x1003)
        time.sleep(1)
        cap.terminate()
        cap.wait(30)
        def fields(*names, where=None):
            cmd = ["tshark", "-r", pcap, "-d", "tcp.port==%d,ptpip" % camera.port, "-T", "fields",
                   "-E", "occurrence=a", "-E", "aggregator=;"]
            if where:
                cmd += ["-Y", where]
            for n in names:
                cmd += ["-e", n]
            out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
            return [line.split("\t") for line in out.splitlines() if line.strip()]

        types = [int(t, 0) for r in fields("ptpip.pktType") for t in r[0].split(";") if t]
        self.assertEqual(types[:5], [1, 2, 3, 4, 6])
        hello = fields("ptpip.name", "ptpip.guid", where="ptpip.pktType == 1")
        self.assertEqual(hello[0][0], socket.gethostname())
        ident = os.path.join(self.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "nikon", "client-id.bin")
        with open(ident, "rb") as f:
            guid = f.read(16)
        self.assertEqual(hello[0][1].replace(":", ""), guid.hex())
        sent = [int(r[0], 0) for r in fields("ptpip.transactionID", where="ptpip.pktType == 6")]
        self.assertEqual(sent[:6], [1, 2, 3, 4, 5, 1000])

    def test_the_stand_in_answers_another_initiator(self):
        camera = Camera(port=15740, model="Z 8", serial="3012345")
        self.addCleanup(camera.close)
        r = subprocess.run(["gphoto2", "--port", "ptpip:127.0.0.1", "--camera", "PTP/IP Camera", "--summary"],
                           capture_output=True, text=True, timeout=60)
        self.assertIn("Z 8", r.stdout, r.stdout + r.stderr)
        self.assertIn("3012345", r.stdout, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
