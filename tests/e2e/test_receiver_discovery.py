"""Practice-server discovery for real, in a network namespace of the test's own (two veth
interfaces with made-up /29 networks): the broadcast and its announces, the merge of one
server's addresses, the subnet scan, and the route that finds a moved server again. Nothing
leaves the namespace."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SETUP = [
    "ip link set lo up",
    "ip link add zv0 type veth peer name zv0p", "ip link set zv0p up", "ip link set zv0 up",
    "ip addr add 10.77.0.1/29 dev zv0", "ip addr add 10.77.0.2/29 dev zv0",
    "ip link add zv1 type veth peer name zv1p", "ip link set zv1p up", "ip link set zv1 up",
    "ip addr add 10.88.0.1/29 dev zv1",
    "ip route add default via 10.77.0.6 dev zv0",
]


def announce(port, **extra):
    message = {"proto": "zelvio-receiver-discovery", "v": 1, "type": "announce", "port": port}
    message.update(extra)
    return json.dumps(message).encode()


class Announcer:
    """Listens for probes on UDP 9003 and answers each from the given local addresses."""

    def __init__(self, sources, messages):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", 9003))
        self.senders = []
        for src in sources:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((src, 0))
            self.senders.append(s)
        self.messages = messages
        self.probes = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(4096)
            except OSError:
                return
            self.probes.append(json.loads(data))
            for s in self.senders:
                for m in self.messages:
                    s.sendto(m, sender)

    def close(self):
        self.sock.close()
        for s in self.senders:
            s.close()


def scenario():
    """Runs inside the namespace; prints what the program answered as one JSON object."""
    for command in SETUP:
        subprocess.run(command.split(), check=True)
    from practice_stand_in import PracticeServer
    from zelvio_client import App

    root = tempfile.mkdtemp(prefix="zelvio-e2e-netns-")
    out = {}
    server = PracticeServer(root, host="0.0.0.0")
    app = App(root=os.path.join(root, "app"))
    try:
        b = app.bridge
        # One server answering from two networks, and a second announce from one of them that
        # repeats itself: one record per address before the merge, one per certificate after.
        a = Announcer(["10.88.0.1", "10.77.0.1"],
                      [announce(server.port, label="Cabinet Rive", cabinet_id="cab-9",
                                receiver_version="3.1.4", protocol_version=1),
                       announce(server.port, label="doublon"),
                       announce(None), b'{"proto":"autre","v":1,"type":"announce","port":1}'])
        out["found"] = b.call("receiver_discover", {})
        out["probe"] = a.probes[0]
        a.close()

        # Deep search with nothing announced: the scan finds the server on 8787 only.
        scanned = PracticeServer(root, host="10.77.0.2", port=8787)
        out["scan"] = b.call("receiver_discover", {"deep": True}, timeout=60)
        out["quiet"] = b.call("receiver_discover", {"deep": False})

        # A paired server that moved: the stored address is silent, the broadcast finds it.
        b.call("receiver_pair", {"address": "10.77.0.2:8787", "practitionerId": "prat-1",
                                 "expectedFingerprint": scanned.fingerprint, "code": "ABCD"})
        path = os.path.join(app.config_dir, "receiver_pairing.json")
        with open(path) as f:
            pairings = json.load(f)
        pairings["pairings"]["prat-1"]["address"] = "10.77.0.5:8787"
        with open(path, "w") as f:
            json.dump(pairings, f)
        a = Announcer(["10.77.0.2"], [announce(8787)])
        out["status"] = b.call("receiver_status", {"practitionerId": "prat-1"}, timeout=60)
        a.close()
        out["log"] = app.log_text()
    finally:
        app.stop()
        server.close()
        shutil.rmtree(root, ignore_errors=True)
    print(json.dumps(out))


class Discovery(unittest.TestCase):
    def test_discovery_in_a_namespace(self):
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-rn", "true"], capture_output=True).returncode != 0:
            self.skipTest("network namespaces are not available here")
        prefix = [] if os.geteuid() == 0 else ["-r"]
        run = subprocess.run(["unshare"] + prefix + ["-n", sys.executable, __file__, "scenario"],
                             capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        out = json.loads(run.stdout.strip().splitlines()[-1])

        self.assertEqual(out["probe"], {"proto": "zelvio-receiver-discovery", "v": 1,
                                        "type": "probe", "port": None, "cabinet_id": None,
                                        "receiver_version": None, "protocol_version": None,
                                        "label": None})
        port = out["found"][0]["address"].split(":")[1]
        self.assertEqual(out["found"], [{"address": "10.77.0.1:" + port, "label": "Cabinet Rive",
                                         "receiverVersion": "3.1.4", "protocolVersion": 1,
                                         "cabinetId": "cab-9"}])
        merged = ["[Receiver] 10.88.0.1:%s est le même serveur, adresse écartée" % port,
                  "[Receiver] 10.88.0.1:%s remplacée par une adresse plus adaptée" % port]
        self.assertTrue(any(line in out["log"] for line in merged), out["log"][-2000:])
        self.assertEqual(out["scan"], [{"address": "10.77.0.2:8787", "label": "Serveur cabinet",
                                        "receiverVersion": "3.1.4", "protocolVersion": None,
                                        "cabinetId": None}])
        self.assertIn("[Receiver] balayage de 10.77.0.0/29 via zv0", out["log"])
        self.assertIn("[Receiver] balayage de 10.88.0.0/29 via zv1", out["log"])
        self.assertEqual(out["quiet"], [])
        self.assertEqual(out["log"].count("balayage du sous-réseau demandé"), 1)

        status = out["status"]
        self.assertEqual((status["online"], status["via"], status["address"]),
                         (True, "lan", "10.77.0.5:8787"), status)
        self.assertIn("[Receiver] serveur du cabinet retrouvé à 10.77.0.2:8787", out["log"])


if __name__ == "__main__":
    if sys.argv[1:] == ["scenario"]:
        scenario()
    else:
        unittest.main()
