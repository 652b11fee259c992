"""The trial on one machine as README.md and docs/sync.md tell it: the practice server stand-in
started as a program, two workstations started beside each other by the README's recipe for a
run of its own and paired with what the stand-in printed; a patient made on one is seen on the
other, and a case sent by code from one is picked up on the other through the relay stand-in.
Only the ports differ from the recipe's: free ones, on loopback."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from envoi_fixtures import make_jpeg
from zelvio_client import App, CommandError, _die_with_parent, catalog_sql
from ports import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class StandIn:
    """A stand-in run as the docs run it, with the facts of its first line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, args[0]), *args[1:]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        self.facts = json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()  # what ends it
        self.proc.wait(10)
        self.proc.stdout.close()


class RecipeRun:
    """`zelvio --frontend headless` in the environment of the README's "run of its own"."""

    def __init__(self, root, name):
        self.trial = os.path.join(root, name)
        os.makedirs(self.trial, mode=0o700)
        with open(os.path.join(self.trial, "machine-id"), "w") as f:
            f.write(os.urandom(16).hex())
        self.app = App(root=self.trial, bridge_env=True, env={
            "HOME": self.trial, "XDG_DATA_HOME": "", "XDG_CONFIG_HOME": "", "XDG_CACHE_HOME": "",
            "XDG_RUNTIME_DIR": self.trial, "TMPDIR": self.trial,
            "ProgramData": os.path.join(self.trial, "ProgramData"),
            "ZELVIO_MACHINE_ID": os.path.join(self.trial, "machine-id"),
            "ZELVIO_SMBIOS_TABLE": os.path.join(self.trial, "no-firmware-table"),
            "ZELVIO_MOBILE_SERVER_BIND": "127.0.0.1:%d" % free_port(),
            "ZELVIO_CAPTURE_TOKEN_BIND": "127.0.0.1",
            "ZELVIO_CAPTURE_TOKEN_PORT": str(free_port(socket.SOCK_DGRAM)),
        })
        self.proc, self.bridge = self.app.proc, self.app.bridge
        self.catalog = os.path.join(self.trial, "Catalogue")
        self.call("catalog_create", {"params": {"path": self.catalog}})

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {}, timeout=120)

    def sql(self, statement, params=()):
        return catalog_sql(self.catalog, statement, params)

    def stop(self):
        self.app.stop()


class TrialOnOneMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-trial-")
        cls.server = cls.a = cls.b = None
        try:
            cls.server = StandIn("practice_stand_in.py", "serve")
            cls.a = RecipeRun(cls.root, "a")
            cls.b = RecipeRun(cls.root, "b")
            for ws in (cls.a, cls.b):
                f = cls.server.facts
                ws.call("receiver_pair", {"address": f["address"], "expectedFingerprint": f["fingerprint"],
                                          "code": f["code"], "practitionerId": f["practitionerId"]})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in (cls.a, cls.b, cls.server):
            if p:
                p.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def sync(self, ws):
        report = ws.call("receiver_sync_now", {"practitionerId": self.server.facts["practitionerId"]})
        self.assertEqual((report["error"], report["rowsPending"]), (None, 0), report)
        return report

    def test_0_the_stand_ins_say_how_to_run_them(self):
        for args in (["relay_stand_in.py"], ["relay_stand_in.py", "pump"],
                     ["practice_stand_in.py", "serve", "--port"]):
            with self.subTest(args=args):
                done = subprocess.run([PYTHON, os.path.join(HERE, args[0]), *args[1:]],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertTrue(done.stderr.startswith(b"usage: " + args[0].encode()), done.stderr)

    def test_0_the_practice_stand_in_leaves_no_folder_behind(self):
        # Its certificate and key go, however it ends: run as the C++ tests run it (which may
        # hand its files to another server meanwhile) or as the docs' `serve`.
        for args in (["normal"], ["serve"]):
            for ending in ("stdin", signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(args=args, ending=ending):
                    tmp = tempfile.mkdtemp(prefix="zelvio-e2e-stand-in-tmp-")
                    self.addCleanup(shutil.rmtree, tmp, True)
                    proc = subprocess.Popen(
                        [PYTHON, os.path.join(HERE, "practice_stand_in.py"), *args],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        env=dict(os.environ, TMPDIR=tmp), preexec_fn=_die_with_parent)
                    facts = json.loads(proc.stdout.readline())
                    if args == ["normal"]:
                        self.assertTrue(os.path.isfile(facts["key_file"]))
                        self.assertEqual(os.path.commonpath([tmp, facts["key_file"]]), tmp)
                    if ending == "stdin":
                        proc.stdin.close()
                    else:
                        proc.send_signal(ending)
                    try:
                        proc.wait(120)
                    except subprocess.TimeoutExpired:
                        # Where it hangs, in the test's output, before the failure.
                        proc.send_signal(signal.SIGUSR1)
                        time.sleep(1)
                        proc.kill()
                        proc.wait()
                        raise
                    proc.stdin.close()
                    proc.stdout.close()
                    self.assertEqual(os.listdir(tmp), [])

    def test_1_each_run_is_its_own(self):
        for ws in (self.a, self.b):
            self.assertIsNone(ws.proc.poll())
            self.assertEqual(ws.app.stdout().splitlines()[0],
                             "Zelvio: bridge socket " + os.path.join(ws.trial, "bridge.sock"))
            self.assertTrue(os.path.exists(os.path.join(ws.trial, "zelvio.lock")))
        # Each bridge reaches its own program: a patient made through one is not in the other.
        pid = self.a.call("patient_create", {"params": {"nom": "Seul", "prenom": "A"}})
        self.assertEqual(self.a.sql("SELECT id FROM patients WHERE nom = 'Seul'"), [(pid,)])
        self.assertEqual(self.b.sql("SELECT id FROM patients WHERE nom = 'Seul'"), [])

    def test_2_a_patient_made_on_one_is_seen_on_the_other(self):
        pid = self.a.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
        self.sync(self.a)
        self.sync(self.b)
        self.assertEqual(self.b.sql("SELECT nom, prenom FROM patients WHERE id = ?", (pid,)),
                         [("Martin", "Léa")])
        # And back: a rename on the second reaches the first.
        self.b.call("patient_update", {"params": {"id": pid, "nom": "Martin-Durand"}})
        self.sync(self.b)
        self.sync(self.a)
        self.assertEqual(self.a.sql("SELECT nom FROM patients WHERE id = ?", (pid,)),
                         [("Martin-Durand",)])
        # A photo's edit too, which each workstation keeps under its machine identity: with
        # the machine's one identity for both, the second would take it for its own.
        sid = self.a.call("session_create", {"params": {"patientId": pid}})
        folder = os.path.join(self.root, "edit")
        os.makedirs(folder)
        make_jpeg(os.path.join(folder, "IMG_0002.JPG"), "blue")
        [photo] = self.a.call("ingest_import_files", {"paths": [folder], "patientId": pid,
                                                      "sessionId": sid})
        self.a.call("photo_add_edit", {"photoId": photo["id"], "editType": "adjustment",
                                       "parameterPath": "exposure", "parameterValue": "0.5"})
        self.sync(self.a)
        self.sync(self.b)
        edits = "SELECT parameter_path, parameter_value FROM photo_edit_events WHERE photo_id = ?"
        self.assertEqual(self.b.sql(edits, (photo["id"],)), [("exposure", "0.5")])

    def test_3_the_pairing_takes_only_the_printed_code(self):
        facts = self.server.facts
        with self.assertRaises(CommandError) as refused:
            self.a.call("receiver_pair", {"address": facts["address"], "code": "ZZZZ-ZZZZ",
                                          "expectedFingerprint": facts["fingerprint"],
                                          "practitionerId": facts["practitionerId"]})
        self.assertIn("Code d'appairage inconnu", str(refused.exception))
        self.assertTrue(self.a.call("receiver_status", {"practitionerId": facts["practitionerId"]})["paired"])

    def test_4_a_case_sent_by_code_is_picked_up_through_the_relay(self):
        facts = self.server.facts
        pid = self.a.call("patient_create", {"params": {"nom": "Dupont", "prenom": "Jean"}})
        sid = self.a.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        inbox = os.path.join(self.root, "inbox")
        os.makedirs(inbox)
        make_jpeg(os.path.join(inbox, "IMG_0001.JPG"), "red")
        photos = self.a.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                     "sessionId": sid})
        ids = [p["id"] for p in photos]
        self.sync(self.a)  # the server builds the case from what it holds
        made = self.a.call("envoi_creer_code", {
            "practitionerId": facts["practitionerId"], "serveurs": facts["serveurs"],
            "photoIds": ids, "titre": "Cas Dupont", "garderIdentite": False, "jours": 7})
        self.assertTrue(made["code"].startswith(facts["envoiAlias"] + "-"), made)
        self.assertEqual(made["photos"], 1)

        relay = StandIn("relay_stand_in.py", "pump", str(facts["port"]))
        self.addCleanup(relay.stop)
        with self.assertRaises(CommandError) as refused:
            self.b.call("envoi_retirer", {"code": made["code"],
                                          "relayUrl": relay.facts["url"].replace("ws://", "http://")})
        self.assertEqual(str(refused.exception), "Adresse du relais invalide.")
        got = self.b.call("envoi_retirer", {"code": made["code"], "relayUrl": relay.facts["url"]})
        self.assertEqual((got["titre"], got["photos"]), ("Cas Dupont", 1))
        self.assertEqual(self.b.sql("SELECT title FROM clinical_cases WHERE id = ?", (got["casId"],)),
                         [("Cas Dupont",)])
        self.assertEqual(self.b.sql("SELECT COUNT(*) FROM patients WHERE nom = 'anonyme'"), [(1,)])
        listed = self.a.call("envoi_mes_envois", {"practitionerId": facts["practitionerId"]})
        self.assertEqual([(e["id"], e["etat"]) for e in listed], [(made["id"], "retire")])


if __name__ == "__main__":
    unittest.main()
