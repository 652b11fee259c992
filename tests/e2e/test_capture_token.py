"""Workstations taking turns at capturing: three real programs and a plain UDP peer on
loopback, each program with its own machine folder, firmware table and port."""
import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest
import uuid

from ports import free_port
from token_fixtures import PROTO, Peer, Station, compact

UUIDS = {
    "A": bytes.fromhex("0a0b0c0d0e0f a0b0 c0d0 e0f0abcdef1a".replace(" ", "")),
    "B": bytes.fromhex("11111111222233334444555555555555"),
    "C": bytes.fromhex("99999999888877776666555555555555"),
}
# How long a claim listens for rivals: room for a rival's answer and for "no wait" checks on a
# loaded machine.
CLAIM_WAIT = 3.0


class CaptureTokenStations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-token-")
        cls.peer = Peer()
        ports = {k: free_port(socket.SOCK_DGRAM) for k in UUIDS}
        cls.st = {}
        try:
            for k, u in UUIDS.items():
                others = [p for o, p in ports.items() if o != k] + [cls.peer.port]
                cls.st[k] = Station(os.path.join(cls.root, k), "Poste " + k, u, ports[k], others,
                                    claim_wait_ms=int(CLAIM_WAIT * 1000))
            for s in cls.st.values():
                s.app.wait_log("[CaptureToken] Écoute broadcast UDP sur 127.0.0.1:%d" % s.port)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.A, cls.B, cls.C = cls.st["A"], cls.st["B"], cls.st["C"]

    @classmethod
    def tearDownClass(cls):
        for s in cls.st.values():
            s.stop()
        cls.peer.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        # A scope of its own per test: the holders heard in other tests are forgotten.
        self.scope = uuid.uuid4().hex
        for s in self.st.values():
            s.call("capture_token_release")
            s.call("capture_token_configure", {"scopeHash": self.scope})
        self.peer.drain()

    def acquire(self, station):
        t = time.monotonic()
        answer = station.call("capture_token_acquire")
        return answer, time.monotonic() - t

    def test_01_names_file_and_identity(self):
        # The defaults before any name is chosen: the host name, not confirmed.
        self.assertEqual(self.A.call("capture_token_get_device_name"),
                         {"name": socket.gethostname(), "configured": False})
        for s in self.st.values():
            s.call("capture_token_set_device_name", {"name": "  %s\t" % s.name})
        self.assertEqual(self.A.call("capture_token_get_device_name"),
                         {"name": "Poste A", "configured": True})
        self.assertEqual(self.A.file("capture_token.json"),
                         '{\n  "deviceName": "Poste A",\n  "nameConfirmed": true,\n'
                         '  "conflictsSinceReport": 0\n}')
        with self.assertRaises(Exception) as e:
            self.A.call("capture_token_set_device_name", {"name": "x" * 61})
        self.assertEqual(str(e.exception), "Le nom du poste doit faire entre 1 et 60 caractères")
        with self.assertRaises(Exception) as e:
            self.A.call("capture_token_confirm_conflict_report", {"count": -1})
        self.assertIn("invalid value", str(e.exception))
        # The claim names the firmware identifier: its first groups read little-endian.
        self.assertEqual(self.A.device_id, "0D0C0B0A-0F0E-B0A0-C0D0-E0F0ABCDEF1A")

    def test_02_claim_heartbeats_and_release_on_the_wire(self):
        answer, took = self.acquire(self.A)
        self.assertEqual(answer, {"acquired": True, "holderName": None})
        self.assertGreaterEqual(took, CLAIM_WAIT)
        _, data, claim = self.peer.next(self.A.device_id, "claim")
        self.assertEqual(list(claim), ["type", "proto", "v", "scope", "deviceId", "deviceName",
                                       "nonce", "seq", "state", "ttlMs"])
        self.assertEqual(data, compact(dict(claim, type="claim", proto=PROTO, v=1,
                                            scope=self.scope, deviceId=self.A.device_id,
                                            deviceName="Poste A", seq=1, state="holder",
                                            ttlMs=10000)))
        _, _, beat = self.peer.next(self.A.device_id, "heartbeat", timeout=10)
        self.assertEqual(beat["seq"], 1)
        self.assertNotEqual(beat["nonce"], claim["nonce"])  # the holder period has its own

        # Released and claimed again at once: still one heartbeat every 3 s, numbered anew.
        self.A.call("capture_token_release")
        _, data, release = self.peer.next(self.A.device_id, "release")
        self.assertEqual(data, compact({"type": "release", "proto": PROTO, "scope": self.scope,
                                        "device_id": self.A.device_id, "nonce": beat["nonce"]}))
        self.assertEqual(self.acquire(self.A)[0]["acquired"], True)
        beats = [m for _, _, m in self.peer.collect(10.5, self.A.device_id) if m["type"] == "heartbeat"]
        self.assertEqual([m["seq"] for m in beats], [1, 2, 3])
        self.assertEqual(len({m["nonce"] for m in beats}), 1)
        self.assertNotEqual(beats[0]["nonce"], beat["nonce"])
        # A release while idle sends nothing.
        self.A.call("capture_token_release")
        self.peer.next(self.A.device_id, "release")
        self.assertIsNone(self.A.call("capture_token_release"))
        self.assertEqual(self.peer.collect(0.5, self.A.device_id), [])

    def test_03_holder_seen_only_within_its_scope(self):
        self.C.call("capture_token_configure", {"scopeHash": self.scope.upper()})
        self.acquire(self.A)
        self.assertEqual(self.B.wait_status(lambda s: s["holderName"])["holderName"], "Poste A")
        self.B.bridge.wait_event("capture-token:state", pred=lambda p: p["holderName"] == "Poste A")
        self.peer.drain()
        answer, took = self.acquire(self.B)
        self.assertEqual(answer, {"acquired": False, "holderName": "Poste A"})
        self.assertLess(took, CLAIM_WAIT)  # no wait for rival claims
        self.assertEqual(self.peer.collect(0.3, self.B.device_id), [])  # refused before any claim
        self.assertEqual(self.B.status(), {"state": "idle", "holderName": "Poste A",
                                           "deviceName": "Poste B", "degraded": False})
        self.assertEqual(self.C.status()["holderName"], None)

    def test_04_a_claim_heard_within_the_wait_loses(self):
        # The rival's claim is sent once A's is on the wire, so it falls within A's wait however
        # the programs are scheduled. Two stations claiming together both lose this way: each
        # hears the other within its wait.
        call = self.A.bridge.send({"cmd": "capture_token_acquire", "args": {}})
        self.peer.next(self.A.device_id, "claim")
        self.peer.send(self.peer.announce("claim", self.scope, str(uuid.uuid4())), self.A.port)
        self.assertEqual(self.A.bridge.wait(call)["ok"],
                         {"acquired": False, "holderName": "Poste Pair"})
        self.assertEqual(self.A.status()["state"], "blocked")
        self.assertEqual(self.peer.collect(0.5, self.A.device_id), [])  # no heartbeat follows

    def test_05_takeover_is_served_after_the_drain(self):
        counts = {k: s.call("capture_token_take_conflict_report") for k, s in self.st.items()}
        self.acquire(self.A)
        self.B.wait_status(lambda s: s["holderName"] == "Poste A")
        t = time.monotonic()
        answer = self.B.call("capture_token_takeover", {"force": False})
        took = time.monotonic() - t
        self.assertEqual(answer, {"acquired": True, "holderName": None})
        self.assertLess(took, 3.0)
        self.assertEqual(self.A.bridge.wait_event("capture-token:takeover-requested"),
                         {"byDeviceName": "Poste B"})
        self.assertEqual(self.A.bridge.wait_event("capture-token:released"),
                         {"byDeviceName": "Poste B"})
        self.assertEqual(self.A.status()["state"], "blocked")
        self.assertEqual(self.A.status()["holderName"], "Poste B")
        self.assertEqual(self.B.status()["state"], "holder")
        out, into = self.A.log_lines()[-1], self.B.log_lines()[-1]
        self.assertEqual(list(out), ["drainMs", "kind", "peer", "ts"])
        self.assertEqual((out["kind"], out["peer"]), ("takeover_out", "Poste B"))
        self.assertGreaterEqual(out["drainMs"], 250)
        self.assertLess(out["drainMs"], 1000)
        self.assertEqual((into["kind"], into["peer"]), ("takeover_in", "Poste A"))
        self.assertTrue(out["ts"].endswith("+00:00"))
        for k in ("A", "B"):
            self.assertEqual(self.st[k].call("capture_token_take_conflict_report"), counts[k] + 1)
            self.assertIn('"conflictsSinceReport": %d' % (counts[k] + 1),
                          self.st[k].file("capture_token.json"))
        self.A.call("capture_token_confirm_conflict_report", {"count": counts["A"]})
        self.assertEqual(self.A.call("capture_token_take_conflict_report"), 1)

    def test_06_forced_takeover_settles_by_the_conflict_rule(self):
        self.acquire(self.A)
        self.B.wait_status(lambda s: s["holderName"] == "Poste A")
        t = time.monotonic()
        self.assertEqual(self.B.call("capture_token_takeover", {"force": True}),
                         {"acquired": True, "holderName": None})
        self.assertLess(time.monotonic() - t, CLAIM_WAIT)
        self.assertEqual(self.B.log_lines()[-1]["kind"], "forced")
        self.assertEqual(self.B.log_lines()[-1]["peer"], "Poste A")
        self.assertIsNone(self.B.log_lines()[-1]["drainMs"])
        self.B.app.wait_log("[CaptureToken] Reprise FORCÉE depuis ce poste (holder gelé ?)")
        # Both hold until their heartbeats meet; then exactly one keeps the token.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            states = {self.A.status()["state"], self.B.status()["state"]}
            if states == {"holder", "blocked"}:
                break
            time.sleep(0.1)
        self.assertEqual(states, {"holder", "blocked"})
        loser = self.A if self.A.status()["state"] == "blocked" else self.B
        winner = self.B if loser is self.A else self.A
        self.assertEqual(loser.status()["holderName"], winner.name)
        loser.app.wait_log("[CaptureToken] Conflit de jeton perdu face à %s" % winner.name)

    def test_07_the_peers_refused_datagrams(self):
        self.A.call("capture_token_release")
        good = self.peer.announce("heartbeat", self.scope, str(uuid.uuid4()))
        text = compact(good)
        bad = {
            "v 256": compact(dict(good, v=256)),
            "negative seq": compact(dict(good, seq=-1)),
            "fractional seq": compact(dict(good, seq=1.5)),
            "no type": compact({k: v for k, v in good.items() if k != "type"}),
            "repeated key": text[:-1] + b',"seq":2}',
            "depth 129": text[:-1] + b',"x":' + b"[" * 128 + b"]" * 128 + b"}",
            "trailing byte": text + b"x",
            "other protocol": compact(dict(good, proto="zelvio-capture")),
        }
        for what, data in bad.items():
            self.peer.send(data, self.A.port)
            time.sleep(0.1)
            self.assertIsNone(self.A.status()["holderName"], what)
        self.peer.send(text + b"\n", self.A.port)
        self.assertEqual(self.A.wait_status(lambda s: s["holderName"])["holderName"], "Poste Pair")
        # A release of another device changes nothing; the holder's own clears it.
        self.peer.send({"type": "release", "proto": PROTO, "scope": self.scope,
                        "device_id": "SOMEONE", "nonce": good["nonce"]}, self.A.port)
        time.sleep(0.2)
        self.assertEqual(self.A.status()["holderName"], "Poste Pair")
        self.peer.send({"type": "release", "proto": PROTO, "scope": self.scope,
                        "device_id": self.peer.device_id, "nonce": "x"}, self.A.port)
        self.assertIsNone(self.A.wait_status(lambda s: s["holderName"] is None)["holderName"])

    def test_08_rival_heartbeats_against_a_holder(self):
        self.acquire(self.A)
        self.peer.drain()
        # Sent just after a beat, so the next regular one is 3 s away.
        self.peer.next(self.A.device_id, "heartbeat", timeout=10)
        high = self.peer.announce("heartbeat", self.scope, "ffffffff-ffff-4fff-bfff-ffffffffffff")
        sent = time.monotonic()
        self.peer.send(high, self.A.port)
        t, _, answer = self.peer.next(self.A.device_id, "heartbeat", timeout=10)
        self.assertLess(t - sent, 2.5)  # answered at once, not at the next beat
        self.assertEqual(self.A.status()["state"], "holder")
        low = self.peer.announce("heartbeat", self.scope, "00000000-0000-4000-8000-000000000000")
        self.peer.send(low, self.A.port)
        self.assertEqual(self.A.wait_status(lambda s: s["state"] == "blocked")["holderName"],
                         "Poste Pair")
        self.assertEqual([m for _, _, m in self.peer.collect(0.5, self.A.device_id)
                          if m["type"] == "release"], [])  # a lost conflict sends no release

    def test_09_takeover_requests_only_reach_a_holder(self):
        request = {"type": "takeoverRequest", "proto": PROTO, "scope": self.scope,
                   "device_id": self.peer.device_id, "device_name": "Poste Pair",
                   "nonce": str(uuid.uuid4())}
        before = self.A.status()
        self.assertIn(before["state"], ("idle", "blocked"))
        self.peer.send(request, self.A.port)  # not holding: ignored
        time.sleep(0.2)
        self.assertEqual(self.A.status(), before)
        self.acquire(self.A)
        self.peer.drain()
        self.peer.send(request, self.A.port)
        self.peer.send(request, self.A.port)  # a second one during the drain is ignored
        self.assertEqual(self.A.bridge.wait_event("capture-token:takeover-requested"),
                         {"byDeviceName": "Poste Pair"})
        _, _, release = self.peer.next(self.A.device_id, "release", timeout=15)
        self.assertEqual(self.A.bridge.wait_event("capture-token:released"),
                         {"byDeviceName": "Poste Pair"})
        self.assertEqual(self.A.status()["state"], "blocked")
        self.peer.send(request, self.A.port)  # blocked
        time.sleep(0.3)
        self.assertEqual(self.A.status()["state"], "blocked")
        requested = [e for e in self.A.bridge.all_events
                     if e["event"] == "capture-token:takeover-requested"
                     and e["payload"]["byDeviceName"] == "Poste Pair"]
        self.assertEqual(len(requested), 1)

    def test_10_a_killed_holder_is_forgotten_within_12_s(self):
        port = free_port(socket.SOCK_DGRAM)
        d = Station(os.path.join(self.root, "D"), "Poste D",
                    bytes.fromhex("dddddddd000000000000000000000000"), port, [self.A.port])
        try:
            d.app.wait_log("[CaptureToken] Écoute broadcast UDP sur 127.0.0.1:%d" % port)
            d.call("capture_token_set_device_name", {"name": "Poste D"})
            d.call("capture_token_configure", {"scopeHash": self.scope})
            self.assertTrue(self.acquire(d)[0]["acquired"])
            self.A.bridge.wait_event("capture-token:state", pred=lambda p: p["holderName"] == "Poste D")
            d.app.proc.send_signal(signal.SIGKILL)
            killed = time.monotonic()
            self.A.bridge.wait_event("capture-token:state", timeout=13,
                                     pred=lambda p: p["holderName"] is None)
            self.assertLess(time.monotonic() - killed, 13)
        finally:
            d.stop()

    def test_11_blocked_stays_after_the_holder_released(self):
        self.acquire(self.A)
        self.B.wait_status(lambda s: s["holderName"] == "Poste A")
        self.assertTrue(self.B.call("capture_token_takeover", {"force": False})["acquired"])
        self.assertEqual(self.A.wait_status(lambda s: s["holderName"] == "Poste B")["state"],
                         "blocked")
        self.B.call("capture_token_release")
        self.assertEqual(self.A.wait_status(lambda s: s["holderName"] is None)["state"], "blocked")
        # No holder heard: a takeover without force asks no one and takes the token at once.
        t = time.monotonic()
        self.assertEqual(self.A.call("capture_token_takeover", {"force": False}),
                         {"acquired": True, "holderName": None})
        self.assertLess(time.monotonic() - t, CLAIM_WAIT)
        self.assertEqual(self.A.status()["state"], "holder")
        self.assertEqual(self.A.log_lines()[-1]["kind"], "takeover_in")


class UnconfiguredStation(unittest.TestCase):
    def test_without_a_scope_capture_is_allowed_and_nothing_is_held(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-token-unconfigured-")
        peer = Peer()
        st = Station(root, "Poste F", bytes.fromhex("ffffffff000000000000000000000001"),
                     free_port(socket.SOCK_DGRAM), [peer.port])
        try:
            st.app.wait_log("[CaptureToken] Écoute broadcast UDP sur 127.0.0.1:%d" % st.port)
            for _ in range(2):  # a second "acquire" is not refused either
                self.assertEqual(st.call("capture_token_acquire"),
                                 {"acquired": True, "holderName": None})
            self.assertEqual(st.status()["state"], "idle")
            self.assertEqual(peer.collect(0.5), [])
            st.call("capture_token_configure", {"scopeHash": "cabinet"})
            self.assertTrue(st.call("capture_token_acquire")["acquired"])
            self.assertEqual(st.status()["state"], "holder")
            peer.next(st.device_id, "claim")
        finally:
            st.stop()
            peer.close()
            shutil.rmtree(root, ignore_errors=True)


class DegradedStation(unittest.TestCase):
    def test_a_taken_port_leaves_capture_allowed(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-token-degraded-")
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", 0))
        peer = Peer()
        st = Station(root, "Poste E", bytes(16), holder.getsockname()[1], [peer.port])
        try:
            st.app.wait_log("mode dégradé : la capture reste toujours autorisée sur ce poste")
            st.call("capture_token_configure", {"scopeHash": "s"})
            self.assertTrue(st.status()["degraded"])
            self.assertEqual(st.call("capture_token_acquire"), {"acquired": True, "holderName": None})
            self.assertEqual(st.status()["state"], "idle")
            self.assertEqual(peer.collect(0.5), [])
        finally:
            st.stop()
            peer.close()
            holder.close()
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
