"""The practice-server connection through the real program's bridge: inspection, pairing on
the LAN and through the relay, status, unpairing, and the pairing file on disk."""
import hashlib
import json
import os
import shutil
import socket
import tempfile
import unittest

from practice_stand_in import PracticeServer
from relay_stand_in import Relay
from zelvio_client import App, CommandError
from ports import free_port

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
PAIRING_TAG = os.environ.get("ZELVIO_TAG_PAIRING", "zelvio-pairing-code-1").encode()


def pairing_code(prefix, fingerprint):
    """The pairing code the practice server would issue for its certificate."""
    d = hashlib.sha256(PAIRING_TAG + b"\0" + prefix.encode() + b"\0" + fingerprint.encode()).digest()
    v = int.from_bytes(d[:5], "big")
    return prefix + "".join(ALPHABET[(v >> (5 * i)) & 31] for i in range(7, -1, -1))


# Discovery only ever reaches loopback, where nothing answers.
QUIET_NETWORK = {"ZELVIO_RECEIVER_BROADCAST_TARGETS": "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM),
                 "ZELVIO_RECEIVER_INTERFACES": ""}


class ReceiverConnection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-receiver-")
        cls.server = PracticeServer(cls.root)
        cls.other = PracticeServer(cls.root, variant="second")
        cls.app = App(root=os.path.join(cls.root, "app"), env=QUIET_NETWORK)
        cls.bridge = cls.app.bridge
        cls.pairing_file = os.path.join(cls.app.config_dir, "receiver_pairing.json")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.close()
        cls.other.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.answers.clear()
        self.server.requests.clear()

    def error(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.bridge.call(cmd, args)
        return str(e.exception)

    def pair_args(self, **kw):
        args = {"address": self.server.address, "expectedFingerprint": self.server.fingerprint,
                "code": "ABCD-2345", "practitionerId": "prat-1"}
        args.update(kw)
        return args

    def stored(self):
        with open(self.pairing_file, encoding="utf-8") as f:
            return json.load(f)["pairings"]

    def test_inspection(self):
        self.assertEqual(self.error("receiver_inspect", {"address": "  \t "}),
                         "Indiquez l'adresse du serveur cabinet.")
        self.assertEqual(self.server.requests, [])

        answer = self.bridge.call("receiver_inspect", {"address": "  %s " % self.server.address})
        self.assertEqual(list(answer), ["address", "certFingerprint", "certFingerprintHuman",
                                        "receiverVersion", "protocolVersion"])
        self.assertEqual(answer["address"], self.server.address)
        self.assertEqual(answer["certFingerprint"], self.server.fingerprint)
        human = answer["certFingerprintHuman"]
        self.assertEqual(human.replace(" ", ""), self.server.fingerprint.upper())
        self.assertEqual(len(human.split(" ")), 16)
        self.assertEqual(answer["receiverVersion"], "3.1.4")
        self.assertEqual(answer["protocolVersion"], 1)

        self.server.answers["GET /version"] = (404, "text/html", "<html>non</html>")
        answer = self.bridge.call("receiver_inspect", {"address": self.server.address})
        self.assertIsNone(answer["receiverVersion"])
        self.assertEqual(answer["protocolVersion"], 1)

        # A /cert fingerprint in upper case is not the machine form of the certificate.
        upper = json.dumps({"pem": self.server.pem, "fingerprint": self.server.fingerprint.upper()})
        self.server.answers["GET /cert"] = (200, "application/json", upper)
        self.assertEqual(self.error("receiver_inspect", {"address": self.server.address}),
                         "Réponse incohérente du serveur (empreinte ≠ certificat). Appairage refusé.")
        self.assertEqual(self.error("receiver_pair", self.pair_args()),
                         "Réponse incohérente du serveur. Appairage refusé.")
        self.assertEqual(self.server.logged("POST /pair"), [])

        message = self.error("receiver_inspect", {"address": "127.0.0.1:1"})
        self.assertTrue(message.startswith("Serveur injoignable à 127.0.0.1:1 — vérifiez l'adresse. ("),
                        message)

    def test_pairing_refusals(self):
        long_page = "<html>" + "x" * 294 + "</html>"
        cases = [
            ({"practitionerId": "   "}, None,
             "Aucun praticien associé à ce compte. Reconnectez-vous avant d'appairer ce poste."),
            # The certificate changed since it was inspected.
            ({"expectedFingerprint": self.other.fingerprint}, None,
             "L'empreinte du serveur a changé depuis la vérification. Appairage annulé — un autre "
             "appareil se fait peut-être passer pour le serveur du cabinet."),
            ({}, (403, "application/json", '{"error":"code inconnu"}'), "code inconnu (HTTP 403)"),
            ({}, (500, "text/html", long_page), long_page[:200] + " (HTTP 500)"),
            ({}, (200, "application/json",
                  '{"poste_id":"p","receiver_version":"1","protocol_version":1}'),
             "réponse inattendue du serveur : missing field `token` (HTTP 200)"),
        ]
        for change, pair_answer, message in cases:
            with self.subTest(message=message):
                self.server.requests.clear()
                self.server.answers.clear()
                if pair_answer:
                    self.server.answers["POST /pair"] = pair_answer
                self.assertEqual(self.error("receiver_pair", self.pair_args(**change)), message)
                if not pair_answer:
                    self.assertEqual(self.server.logged("POST /pair"), [])
                self.assertFalse(os.path.exists(self.pairing_file))

    def test_pairing_status_and_unpairing(self):
        status = self.bridge.call("receiver_pair", self.pair_args(
            code="abcd 2345-efgh", label="  Poste A  ", practitionerLabel="  Dr Martin "))
        self.assertEqual(status, {
            "paired": True, "address": self.server.address, "label": "  Poste A  ",
            "certFingerprintHuman": status["certFingerprintHuman"], "practitionerId": "prat-1",
            "online": True, "receiverVersion": None, "serverSeq": None, "cursor": None,
            "error": None, "via": "lan", "remote": False, "remoteCapable": True})
        (pair,) = self.server.logged("POST /pair")
        body = json.loads(pair["body"])
        self.assertEqual(list(body), ["code", "device_id", "practitioner_id", "practitioner_label",
                                      "client_type", "label", "protocol_version"])
        self.assertEqual(body["code"], "ABCD2345EFGH")
        self.assertRegex(body["device_id"], "^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
        self.assertEqual(body["practitioner_label"], "Dr Martin")
        self.assertEqual(body["client_type"], "desktop-cabinet")
        self.assertEqual(body["label"], "  Poste A  ")
        self.assertEqual(body["protocol_version"], 1)
        self.assertEqual(pair["headers"]["Content-Type"], "application/json")
        for r in self.server.requests:
            self.assertNotIn("Authorization", r["headers"])
            self.assertNotIn("X-Client-Type", r["headers"])

        # The bearer token never lies on disk in the clear.
        with open(self.pairing_file, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(self.server.token, text)
        stored = self.stored()["prat-1"]
        self.assertTrue(stored["token"].startswith("zvprot:"))
        self.assertEqual(stored["address"], self.server.address)
        self.assertEqual(stored["receiverId"], "recv-1")
        self.assertRegex(stored["pairedAt"], r"\+00:00$")
        self.assertEqual(oct(os.stat(self.pairing_file).st_mode & 0o777), "0o600")

        self.server.requests.clear()
        status = self.bridge.call("receiver_status", {"practitionerId": " prat-1 "})
        self.assertEqual((status["online"], status["serverSeq"], status["cursor"],
                          status["receiverVersion"], status["via"], status["error"]),
                         (True, 42, 40, "3.1.4", "lan", None))
        (meta,) = self.server.logged("GET /sync/meta")
        self.assertEqual(meta["headers"]["Authorization"], "Bearer " + self.server.token)
        self.assertEqual(meta["headers"]["X-Client-Type"], "desktop-cabinet")
        self.assertNotIn("Authorization", self.server.logged("GET /healthz")[0]["headers"])

        # A receiver id learnt from the server is stored once.
        self.server.receiver_id = "recv-2"
        before = os.stat(self.pairing_file).st_mtime_ns
        self.assertTrue(self.bridge.call("receiver_status", {"practitionerId": "prat-1"})["remoteCapable"])
        self.assertEqual(self.stored()["prat-1"]["receiverId"], "recv-2")
        after = os.stat(self.pairing_file).st_mtime_ns
        self.assertNotEqual(before, after)
        self.bridge.call("receiver_status", {"practitionerId": "prat-1"})
        self.assertEqual(os.stat(self.pairing_file).st_mtime_ns, after)
        self.server.receiver_id = "recv-1"

        for answer, error in [
                ((401, "application/json", '{"error":"révoqué"}'),
                 "Ce poste a été révoqué sur le serveur. Refaites l'appairage."),
                ((500, "application/json", '{"error":"panne du disque"}'), "panne du disque (HTTP 500)"),
                ((200, "application/json", '{"receiver_version":"1","protocol_version":1,'
                                           '"server_seq":1,"practitioner_id":"p"}'),
                 "réponse inattendue du serveur : missing field `cursor` (HTTP 200)")]:
            self.server.answers["GET /sync/meta"] = answer
            status = self.bridge.call("receiver_status", {"practitionerId": "prat-1"})
            self.assertEqual((status["online"], status["error"], status["via"]), (False, error, "lan"))
        self.server.answers.clear()

        unknown = self.bridge.call("receiver_status", {"practitionerId": "personne"})
        self.assertEqual(unknown, {
            "paired": False, "address": "", "label": "", "certFingerprintHuman": "",
            "practitionerId": "", "online": False, "receiverVersion": None, "serverSeq": None,
            "cursor": None, "error": None, "via": None, "remote": False, "remoteCapable": False})

        # The default label is the host name.
        self.bridge.call("receiver_pair", self.pair_args(practitionerId="prat-2", label="   "))
        self.assertEqual(self.stored()["prat-2"]["label"], socket.gethostname())

        self.assertIsNone(self.bridge.call("receiver_unpair", {"practitionerId": "prat-2"}))
        self.assertEqual(list(self.stored()), ["prat-1"])
        self.assertIsNone(self.bridge.call("receiver_unpair", {"practitionerId": "prat-1"}))
        self.assertFalse(os.path.exists(self.pairing_file))
        self.assertIsNone(self.bridge.call("receiver_unpair", {"practitionerId": "prat-1"}))
        self.assertGreaterEqual(self.app.log_text().count("[Receiver] appairage oublié sur ce poste"), 3)
        self.assertNotIn(self.server.token, self.app.log_text())


class ClearTokens(unittest.TestCase):
    def test_clear_token_is_sealed_at_first_load(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-receiver-clear-")
        self.addCleanup(shutil.rmtree, root, True)
        server = PracticeServer(root)
        self.addCleanup(server.close)
        app = App(root=os.path.join(root, "app"), env=QUIET_NETWORK, wait_ready=False)
        self.addCleanup(app.stop)
        os.makedirs(app.config_dir, exist_ok=True)
        path = os.path.join(app.config_dir, "receiver_pairing.json")
        # The older form of the file, a single pairing, with its token in the clear.
        with open(path, "w") as f:
            json.dump({"address": server.address, "certPem": server.pem,
                       "certFingerprint": server.fingerprint, "token": server.token,
                       "posteId": "p", "practitionerId": "prat-1", "label": "L",
                       "pairedAt": "2025-01-01T00:00:00+00:00"}, f)
        from zelvio_client import Bridge
        app.bridge = Bridge(app.socket_path)
        status = app.bridge.call("receiver_status", {"practitionerId": "prat-1"})
        self.assertTrue(status["online"], status)
        self.assertEqual(server.logged("GET /sync/meta")[0]["headers"]["Authorization"],
                         "Bearer " + server.token)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(server.token, text)
        stored = json.loads(text)["pairings"]["prat-1"]
        self.assertTrue(stored["token"].startswith("zvprot:"))
        self.assertEqual((stored["receiverId"], stored["remote"]), ("recv-1", False))
        self.assertIn("[Receiver] appairage repris depuis l'ancien format de fichier", app.log_text())


class RelayPairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-relay-")
        cls.server = PracticeServer(cls.root, receiver_id=None)
        cls.relay = Relay("pump", target=cls.server.port)
        cls.refusing = Relay("refuse")
        cls.app = App(root=os.path.join(cls.root, "app"), env=QUIET_NETWORK)
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.relay.close()
        cls.refusing.close()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def error(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.bridge.call(cmd, args)
        return str(e.exception)

    def test_pairing_and_status_through_the_relay(self):
        open_args = {"relayUrl": " %s/ " % self.relay.url, "receiverId": " recv-9 ",
                     "token": "jeton-relais-1"}
        local = self.bridge.call("receiver_remote_open", open_args)
        self.assertRegex(local, r"^127\.0\.0\.1:\d+$")
        self.assertIsNone(self.bridge.call("receiver_remote_status", {"receiverId": "recv-9"}))
        # Same relay: the same tunnel, with the new token for its next connection.
        again = self.bridge.call("receiver_remote_open", dict(open_args, relayUrl=self.relay.url,
                                                              token="jeton-relais-2"))
        self.assertEqual(again, local)

        inspection = self.bridge.call("receiver_inspect", {"address": local})
        self.assertEqual(inspection["certFingerprint"], self.server.fingerprint)
        upgrade = self.relay.upgrades[0]
        self.assertEqual(upgrade["path"], "/client?receiver_id=recv-9")
        self.assertEqual(upgrade["headers"]["Authorization"], "Bearer jeton-relais-2")
        self.assertRegex(upgrade["headers"]["X-Zelvio-Device"], "^[0-9A-F-]{36}$")

        # A code that does not carry this certificate's check is refused before any request.
        sent = len(self.server.requests)
        self.assertTrue(self.error("receiver_pair", {
            "address": local, "expectedFingerprint": self.server.fingerprint,
            "code": "ABCD2345ABCD2345", "practitionerId": "",
            "remote": {"receiverId": "recv-9"}}).startswith("Ce code ne correspond pas au serveur joint."))
        self.assertEqual(len(self.server.requests), sent)

        code = pairing_code("WXYZ6789", self.server.fingerprint)
        typed = code[:4].lower() + " " + code[4:8] + "-" + code[8:12].lower() + " " + code[12:]
        status = self.bridge.call("receiver_pair", {
            "address": local, "expectedFingerprint": self.server.fingerprint, "code": typed,
            "practitionerId": "prat-1", "remote": ["recv-9"]})
        self.assertEqual((status["address"], status["via"], status["remote"], status["remoteCapable"]),
                         ("", "relay", True, True))
        self.assertEqual(json.loads(self.server.logged("POST /pair")[0]["body"])["code"], code)
        self.app.wait_log("[Receiver] poste appairé au serveur du cabinet (depuis l'extérieur)")
        with open(os.path.join(self.app.config_dir, "receiver_pairing.json")) as f:
            stored = json.load(f)["pairings"]["prat-1"]
        self.assertEqual((stored["address"], stored["remote"], stored["receiverId"]),
                         ("", True, "recv-9"))

        # Without relay parameters nothing reaches a relay pairing off the LAN.
        status = self.bridge.call("receiver_status", {"practitionerId": "prat-1"})
        self.assertEqual(status["error"], "Serveur du cabinet injoignable : l'accès extérieur "
                                          "n'est pas disponible pour ce poste.")
        self.assertIsNone(status["via"])
        status = self.bridge.call("receiver_status", {
            "practitionerId": "prat-1",
            "remote": {"relayUrl": self.relay.url, "receiverId": None, "token": "jeton-relais-3"}})
        self.assertEqual((status["online"], status["via"], status["address"], status["serverSeq"]),
                         (True, "relay", "", 42), status)
        self.assertEqual(self.relay.upgrades[-1]["headers"]["Authorization"], "Bearer jeton-relais-3")

    def test_relay_addresses_and_refusals(self):
        for url in ["http://relais.example", "WSS://relais.example", "ws://192.0.2.10:9000",
                    "ws://relais.example"]:
            with self.subTest(url=url):
                self.assertEqual(self.error("receiver_remote_open", {
                    "relayUrl": url, "receiverId": "r", "token": "t"}), "Adresse du relais invalide.")

        local = self.bridge.call("receiver_remote_open", {
            "relayUrl": self.refusing.url, "receiverId": "a&b c", "token": "t"})
        host, port = local.split(":")
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.settimeout(10)
            self.assertEqual(s.recv(10), b"")  # refused: closed without a byte
        self.assertEqual(self.refusing.upgrades[-1]["path"], "/client?receiver_id=a%26b%20c")
        self.assertEqual(self.bridge.call("receiver_remote_status", {"receiverId": " a&b c "}),
                         "Session expirée : reconnectez-vous à Zelvio.")


if __name__ == "__main__":
    unittest.main()
