"""Two workstations in network namespaces of their own, joined by a veth pair, with the
production port and the computed broadcast targets."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from token_fixtures import Station
from zelvio_client import EXE


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True)


def namespaces_available():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return False
    name = "zvprobe%d" % os.getpid()
    try:
        ip("netns", "add", name)
        ip("netns", "del", name)
        return True
    except (subprocess.CalledProcessError, OSError):
        return False


@unittest.skipUnless(namespaces_available(), "needs root and network namespaces")
class TokenAcrossNamespaces(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-token-ns-")
        tag = os.getpid() % 100000
        self.ns = ["zvtka%d" % tag, "zvtkb%d" % tag]
        self.stations = []
        for n in self.ns:
            ip("netns", "add", n)
        a, b = "zvva%d" % tag, "zvvb%d" % tag
        ip("link", "add", a, "netns", self.ns[0], "type", "veth", "peer", "name", b, "netns", self.ns[1])
        for n, dev, addr in ((self.ns[0], a, "10.231.7.1/24"), (self.ns[1], b, "10.231.7.2/24")):
            ip("-n", n, "addr", "add", addr, "dev", dev)
            ip("-n", n, "link", "set", dev, "up")
            ip("-n", n, "link", "set", "lo", "up")

    def tearDown(self):
        for s in self.stations:
            s.stop()
        for n in self.ns:
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def station(self, key, ns, uuid16):
        wrapper = os.path.join(self.root, "zelvio-in-" + ns)
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec ip netns exec %s "%s" "$@"\n' % (ns, os.path.abspath(EXE)))
        os.chmod(wrapper, 0o755)
        s = Station(os.path.join(self.root, key), "Poste " + key, uuid16, exe=wrapper)
        self.stations.append(s)
        s.app.wait_log("[CaptureToken] Écoute broadcast UDP sur 0.0.0.0:9002")
        s.call("capture_token_set_device_name", {"name": s.name})
        s.call("capture_token_configure", {"scopeHash": "cabinet"})
        return s

    def test_a_holder_in_one_namespace_is_seen_in_the_other(self):
        a = self.station("A", self.ns[0], bytes.fromhex("aaaaaaaa000000000000000000000001"))
        b = self.station("B", self.ns[1], bytes.fromhex("bbbbbbbb000000000000000000000002"))
        self.assertEqual(a.call("capture_token_acquire"), {"acquired": True, "holderName": None})
        self.assertEqual(b.wait_status(lambda s: s["holderName"])["holderName"], "Poste A")
        self.assertEqual(b.call("capture_token_acquire"), {"acquired": False, "holderName": "Poste A"})


if __name__ == "__main__":
    unittest.main()
