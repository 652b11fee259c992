"""Two workstations in network namespaces of their own, joined by a veth pair, with the
production port and the computed broadcast targets."""
import os
import re
import shutil
import signal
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
            # What a tracer left running in the namespace is ours: it goes with it.
            pids = subprocess.run(["ip", "netns", "pids", n], capture_output=True, text=True).stdout
            for pid in pids.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def station(self, key, ns, uuid16, trace=None):
        """trace: a file that receives the program's sendto calls (strace)."""
        wrapper = os.path.join(self.root, "zelvio-in-" + ns)
        tracer = "strace -f -qq -e trace=sendto -o '%s' " % trace if trace else ""
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec ip netns exec %s %s"%s" "$@"\n' % (ns, tracer, os.path.abspath(EXE)))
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

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_loopback_only_machine_sends_to_the_general_broadcast_alone(self):
        lonely = "zvtkc%d" % (os.getpid() % 100000)
        ip("netns", "add", lonely)
        self.ns.append(lonely)
        ip("-n", lonely, "link", "set", "lo", "up")
        trace = os.path.join(self.root, "sendto.txt")
        c = self.station("C", lonely, bytes.fromhex("cccccccc000000000000000000000003"), trace=trace)
        self.assertEqual(c.call("capture_token_acquire"), {"acquired": True, "holderName": None})
        with open(trace) as f:
            sends = re.findall(r'sin_port=htons\(9002\), sin_addr=inet_addr\("([0-9.]+)"\)', f.read())
        self.assertTrue(sends)
        self.assertEqual(set(sends), {"255.255.255.255"})


if __name__ == "__main__":
    unittest.main()
