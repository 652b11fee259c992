"""Sending a case by code through the real program: creation, list and withdrawal on a
practice-server stand-in, then the pickup through the relay stand-in from a sender stand-in,
with its refusals, resumption after a cut, cancellation and damaged files."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from envoi_fixtures import V8, Workstation, b3sum, make_jpeg
from practice_stand_in import PracticeServer
from relay_stand_in import Relay
from test_receiver_connection import QUIET_NETWORK
from test_receiver_sync_disk import NO_NAMESPACE, _libc, mount_tmpfs
from zelvio_client import App

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CHECK_TAG = os.environ.get("ZELVIO_TAG_ENVOI_CHECK", "zelvio-envoi-controle-v1").encode()
SECRET_TAG = os.environ.get("ZELVIO_TAG_ENVOI_SECRET", "zelvio-envoi-secret-v1").encode()
UPDATE = "Le serveur du cabinet doit être mis à jour pour envoyer par code. Contactez-nous."
INCOHERENT = "Le serveur du cabinet a répondu un code incohérent. Réessayez."
SECRET = "HJKLMNPQRSTU"


def check_value(secret, fingerprint):
    d = hashlib.sha256(CHECK_TAG + b"\0" + secret.encode() + b"\0" + fingerprint.lower().encode()).digest()
    v = int.from_bytes(d[:5], "big")
    return "".join(ALPHABET[(v >> (5 * i)) & 31] for i in range(7, -1, -1))


def answer(status, body, ctype="application/json"):
    return lambda handler, _: (status, ctype, body if isinstance(body, (str, bytes)) else json.dumps(body))


class EnvoiByCodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-code-")
        cls.server = PracticeServer(cls.root)
        cls.ws = None
        try:
            cls.ws = Workstation(cls.root, "poste", env=QUIET_NETWORK)
            cls.ws.call("receiver_pair", {"address": cls.server.address,
                                          "expectedFingerprint": cls.server.fingerprint,
                                          "code": "ABCD-2345", "practitionerId": "prat-1"})
            pid = cls.ws.call("patient_create", {"params": {"nom": "Code", "prenom": "P"}})
            sid = cls.ws.call("session_create", {"params": {"patientId": pid}})
            cls.ws.sql("INSERT INTO photos (id, session_id) VALUES ('p1', ?), ('p2', ?)", (sid, sid))
            cls.case = cls.ws.call("clinical_case_create", {"params": {"title": "C", "specialtyId": "ortho",
                                                                    "photoIds": ["p1", "p2"]}})
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ws:
            cls.ws.stop()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.server.answers.clear()
        self.server.requests.clear()

    def created(self, secret=SECRET, controle=None, **extra):
        body = {"id": "e-1", "secret": secret,
                "controle": controle or check_value(secret, self.server.fingerprint),
                "expireLe": "2026-02-01", "photos": 2, "poids": 10,
                "avertissements": [{"photo_id": "p2", "type": "geometrie_ancienne"}]}
        body.update(extra)
        return answer(201, body)

    def creer(self, **args):
        base = {"practitionerId": "prat-1", "serveurs": [{"id": "recv-1", "envoiAlias": "ABCDE"}],
                "caseId": self.case, "titre": "Titre", "garderIdentite": False, "jours": 7}
        base.update(args)
        return base

    def test_create_by_code(self):
        self.server.answers["POST /envois"] = self.created()
        r = self.ws.call("envoi_creer_code", self.creer(emetteur="Dr X"))
        self.assertEqual(r, {"id": "e-1", "code": "ABCDE-" + SECRET[:5] + "-" + SECRET[5:10] + "-" +
                             SECRET[10:] + check_value(SECRET, self.server.fingerprint)[:3] + "-" +
                             check_value(SECRET, self.server.fingerprint)[3:],
                             "expireLe": "2026-02-01", "photos": 2, "poids": 10,
                             "avertissements": [{"type": "geometrie_ancienne", "photo_id": "p2"}]})
        self.assertEqual(list(r["avertissements"][0]), ["type", "photo_id"])
        self.assertEqual(len(r["code"]), 29)
        [req] = self.server.logged("POST /envois")
        self.assertEqual(req["headers"]["Authorization"], "Bearer " + self.server.token)
        self.assertEqual(req["headers"]["X-Client-Type"], "desktop-cabinet")
        body = json.loads(req["body"])
        self.assertEqual(list(body), ["photoIds", "titre", "garderIdentite", "jours", "emetteur",
                                      "catalogue", "appli"])
        self.assertEqual((body["photoIds"], body["jours"], body["emetteur"]), (["p1", "p2"], 7, "Dr X"))
        self.assertGreater(body["catalogue"], 0)
        self.ws.app.wait_log("[Envoi] code créé (2 photo(s), via Lan)")

    def test_creation_refusals(self):
        other = [{"id": "x", "envoiAlias": "ABCDE"}, {"id": "y", "envoiAlias": "FGHJK"}]
        cases = [
            (self.created(controle="AAAAAAAA"), {}, INCOHERENT),
            (self.created(secret=SECRET[:11]), {}, INCOHERENT),
            (answer(404, {"error": "x"}), {}, UPDATE),
            (answer(405, ""), {}, UPDATE),
            (answer(409, {"error": "x"}), {}, "x"),
            (answer(500, "<html>" + "y" * 300, "text/html"), {}, ("<html>" + "y" * 300)[:200]),
            (answer(401, {"error": "x"}), {}, "Ce poste a été révoqué sur le serveur. Refaites l'appairage."),
            (answer(201, {"id": "e"}), {}, None),  # not an EnvoiCree
            (None, {"serveurs": other}, "Le serveur du cabinet n'est pas encore connu du cloud Zelvio. Contactez-nous."),
            (None, {"serveurs": [{"id": "recv-1", "envoiAlias": None}]}, UPDATE),
            (None, {"serveurs": [{"id": "recv-1", "envoiAlias": "abcde"}]}, UPDATE),
            (None, {"serveurs": [{"id": "recv-1", "envoiAlias": "ABCD"}]}, UPDATE),
            (None, {"photoIds": []}, "Aucune photo à envoyer."),
            (None, {"caseId": None}, "Rien à envoyer."),
            (None, {"caseId": "nope"}, "Ce cas clinique n'existe plus."),
            (None, {"practitionerId": "inconnu"}, "Ce poste n'est relié à aucun serveur de cabinet."),
        ]
        for scripted, args, message in cases:
            with self.subTest(args=args, message=message):
                self.server.answers.clear()
                if scripted:
                    self.server.answers["POST /envois"] = scripted
                got = self.ws.error("envoi_creer_code", self.creer(**args))
                if message is None:
                    self.assertTrue(got.startswith("réponse inattendue du serveur : "), got)
                else:
                    self.assertEqual(got, message)
        # The photos given win over a case that does not exist.
        self.server.answers["POST /envois"] = self.created()
        self.ws.call("envoi_creer_code", self.creer(caseId="nope", photoIds=["p9"]))
        self.assertEqual(json.loads(self.server.logged("POST /envois")[-1]["body"])["photoIds"], ["p9"])

    def test_list_and_withdraw(self):
        row = {"id": "e-1", "titre": "t", "creeLe": "c", "expireLe": "e", "etat": "retire",
               "photos": 1, "poids": 2, "octetsServis": 3, "identiteGardee": False}
        self.server.answers["GET /envois"] = answer(200, [dict(row, id="z"), dict(row, retireLe="r")])
        listed = self.ws.call("envoi_mes_envois", {"practitionerId": "prat-1"})
        self.assertEqual([e["id"] for e in listed], ["z", "e-1"])
        self.assertIsNone(listed[0]["retireLe"])
        self.assertEqual(list(listed[0]), ["id", "titre", "creeLe", "expireLe", "etat", "retireLe",
                                           "photos", "poids", "octetsServis", "identiteGardee"])
        self.server.answers["GET /envois"] = answer(200, [])
        self.assertEqual(self.ws.call("envoi_mes_envois", {"practitionerId": "prat-1"}), [])
        self.server.answers["GET /envois"] = answer(200, [dict(row, etat="perdu")])
        self.assertTrue(self.ws.error("envoi_mes_envois", {"practitionerId": "prat-1"})
                        .startswith("réponse inattendue du serveur : "))
        self.server.answers["GET /envois"] = answer(404, {"error": "x"})
        self.assertEqual(self.ws.error("envoi_mes_envois", {"practitionerId": "prat-1"}), UPDATE)

        for status, body, result in ((204, "", None),
                                     (404, {"error": "x"}, "Cet envoi est déjà retiré, expiré ou annulé."),
                                     (410, {"error": "parti"}, "parti"),
                                     (405, "", UPDATE)):
            with self.subTest(status=status):
                self.server.answers.clear()
                self.server.requests.clear()
                self.server.answers["DELETE /envois/AB-cdef09"] = answer(status, body)
                args = {"practitionerId": "prat-1", "id": "AB/-c?d efg09"}
                if result is None:
                    self.assertIsNone(self.ws.call("envoi_annuler_code", args))
                else:
                    self.assertEqual(self.ws.error("envoi_annuler_code", args), result)
                self.assertEqual(self.server.requests[-1]["path"], "/envois/AB-cdef09")
        self.ws.app.wait_log("[Envoi] code annulé")

    def test_code_reading(self):
        good = "ABCDE" + SECRET + "23456789"
        self.assertEqual(self.ws.call("envoi_lire_code", {"code": " abcde-hjklm npqrs\ttu234-56789 "}), "ABCDE")
        cases = {
            "": "Le code doit compter 25 caractères, celui-ci en compte 0. Vérifiez qu'il est complet.",
            good[:24]: "Le code doit compter 25 caractères, celui-ci en compte 24. Vérifiez qu'il est complet.",
            good + "A": "Le code doit compter 25 caractères, celui-ci en compte 26. Vérifiez qu'il est complet.",
            "abcdo": "Le caractère « O » ne fait pas partie des codes Zelvio. Vérifiez le code reçu.",
            "ABCDE\u2013" + good[5:]: "Le caractère « \u2013 » ne fait pas partie des codes Zelvio. Vérifiez le code reçu.",
            good[:19] + "0": "Le caractère « 0 » ne fait pas partie des codes Zelvio. Vérifiez le code reçu.",
        }
        for typed, message in cases.items():
            with self.subTest(typed=typed):
                self.assertEqual(self.ws.error("envoi_lire_code", {"code": typed}), message)


class SenderStandIn(PracticeServer):
    """The sender's practice server behind the relay: GET /envoi, the files by empreinte (with
    ranges, cuts and damage on request) and POST /envoi/termine."""

    def __init__(self, folder, variant="sender"):
        super().__init__(folder, variant=variant)
        self.files = {}
        self.retrait = None
        self.cut_at = {}     # empreinte -> bytes sent before the connection is cut
        self.damaged = set()
        self.pause = 0.0     # seconds between 64 KiB pieces
        self.refusal = None  # (status, body) for the manifest
        self.end_status = 500
        self.answers["GET /envoi"] = self._manifest
        self.answers["POST /envoi/termine"] = lambda h, b: (self.end_status, "application/json", "{}")

    def serve(self, case_id, files, **manifest):
        """Offers a case of one photo per file."""
        self.files = dict(files)
        self.retrait = dict(retrait_for(case_id, files), **manifest)
        for h in files:
            self.answers["GET /envoi/fichier/" + h] = self._file

    def _manifest(self, handler, _):
        if self.refusal:
            return self.refusal[0], "application/json", self.refusal[1]
        return 200, "application/json", json.dumps(self.retrait)

    def _file(self, handler, _):
        h = handler.path.rsplit("/", 1)[1]
        data = self.files[h]
        if h in self.damaged:
            data = data[:-1] + bytes([data[-1] ^ 1])
        rng = handler.headers.get("Range")
        status, start = 200, 0
        if rng:
            start = int(rng[len("bytes="):-1])
            status = 416 if start >= len(data) else 206
        if status == 416:
            handler.send_response(416)
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return True
        body = data[start:]
        cut = self.cut_at.pop(h, None)
        handler.send_response(status)
        # A cut answer promises more than it sends.
        handler.send_header("Content-Length", str(len(body) + (1 if cut is not None else 0)))
        handler.end_headers()
        for i in range(0, len(body), 65536):
            piece = body[i:i + 65536]
            if cut is not None and i + len(piece) > cut:
                piece = piece[:cut - i]
            handler.wfile.write(piece)
            handler.wfile.flush()
            if cut is not None and i + 65536 >= cut:
                break
            if self.pause:
                time.sleep(self.pause)
        if cut is not None:
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
        return True


def random_files(*sizes):
    out = {}
    for n in sizes:
        data = os.urandom(n)
        out[b3sum(data)] = data
    return out


def retrait_for(case_id, files, emetteur=None):
    """A RetraitEnvoi of one patient and session, one photo per file."""
    ts = "2026-01-01 00:00:00"
    pa, se = "pa-" + case_id, "se-" + case_id
    lignes = [
        {"table": "patients", "id": pa, "updated_at": ts,
         "contenu": {"id": pa, "nom": "anonyme", "prenom": "Patient", "updated_at": ts}},
        {"table": "sessions", "id": se, "updated_at": ts,
         "contenu": {"id": se, "patient_id": pa, "updated_at": ts}},
    ]
    photo_ids = []
    for i, h in enumerate(files):
        pid = "ph-%s-%d" % (case_id, i)
        photo_ids.append(pid)
        lignes.append({"table": "photos", "id": pid, "updated_at": ts,
                       "contenu": {"id": pid, "session_id": se, "raw_content_hash": h,
                                   "original_filename": "photo-%02d.jpg" % (i + 1), "updated_at": ts}})
    lignes.append({"table": "clinical_cases", "id": case_id, "updated_at": ts,
                   "contenu": {"id": case_id, "title": "Reçu", "photo_ids": json.dumps(photo_ids),
                               "updated_at": ts}})
    return {"format": 1, "catalogue": 1, "appli": "9.9.9", "creeLe": "2026-01-01T00:00:00+00:00",
            "casId": case_id, "titre": "Reçu", "photos": len(files),
            "poids": sum(len(d) for d in files.values()), "identiteGardee": False,
            "emetteur": emetteur, "lignes": lignes,
            "fichiers": [{"empreinte": h, "taille": len(d)} for h, d in files.items()]}


class EnvoiPickupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-pickup-")
        cls.ws = cls.sender = cls.relay = None
        try:
            cls.sender = SenderStandIn(cls.root)
            cls.relay = Relay("pump", target=cls.sender.port)
            cls.ws = Workstation(cls.root, "recoit", env={"ZELVIO_TEST_SLOW_FILE_STEP_MS": "0"})
            cls.code = "ABCDE" + SECRET + check_value(SECRET, cls.sender.fingerprint)
            proof = hashlib.sha256(SECRET_TAG + b"\0" + SECRET.encode()).hexdigest()[:16]
            cls.folder = os.path.join(cls.ws.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop",
                                      "envois-en-cours", proof)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in (cls.ws,):
            if c:
                c.stop()
        for s in (cls.sender, cls.relay):
            if s:
                s.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.sender.requests.clear()
        self.sender.refusal = None
        self.sender.cut_at.clear()
        self.sender.damaged.clear()
        self.sender.pause = 0.0
        self.relay.mode = "pump"
        self.relay.upgrades.clear()
        shutil.rmtree(self.folder, ignore_errors=True)

    def retirer(self, code=None, relay=None):
        return self.ws.call("envoi_retirer", {"code": code or self.code, "relayUrl": relay or self.relay.url},
                            timeout=180)

    def retirer_error(self, code=None, relay=None):
        return self.ws.error("envoi_retirer", {"code": code or self.code, "relayUrl": relay or self.relay.url})

    def test_pickup_imports_and_reports(self):
        jpeg = os.path.join(self.root, "a.jpg")
        make_jpeg(jpeg, "green", "96x64")
        with open(jpeg, "rb") as f:
            small = f.read()
        files = dict({b3sum(small): small}, **random_files(3 << 20))
        # A sender name of spaces is no name.
        self.sender.serve("case-ok", files, emetteur="   ")
        self.ws.bridge.all_events.clear()
        result = self.retirer(relay="  " + self.relay.url + "//")
        self.assertEqual(list(result), ["casId", "titre", "photos", "dejaPresent", "fichiersNonRanges",
                                        "photosTouchees", "nonRanges", "emetteur"])
        self.assertEqual((result["casId"], result["photos"], result["fichiersNonRanges"], result["emetteur"]),
                         ("case-ok", 2, 0, None))
        up = self.relay.upgrades[0]
        self.assertEqual(up["path"], "/envoi")
        self.assertEqual(up["headers"]["X-Zelvio-Envoi"], "ABCDE")
        self.assertNotIn("Authorization", up["headers"])
        for r in self.sender.requests:
            self.assertEqual(r["headers"]["X-Zelvio-Envoi-Secret"], SECRET)
            self.assertNotIn("Authorization", r["headers"])
        self.assertEqual([r["method"] + " " + r["path"] for r in self.sender.requests][-1], "POST /envoi/termine")
        steps = [e["payload"] for e in self.ws.bridge.all_events if e["event"] == "envoi:retrait"]
        self.assertEqual(steps[0], {"etape": "connexion", "fait": 0, "total": 0})
        total = sum(len(d) for d in files.values())
        self.assertEqual(steps[-1], {"etape": "ouverture", "fait": total, "total": total})
        self.assertTrue(all(s["etape"] == "photos" for s in steps[1:-1]) and len(steps) > 3)
        self.ws.app.wait_log("[Envoi] fin du retrait non enregistrée (HTTP 500 Internal Server Error)")
        self.ws.app.wait_log("[Envoi] envoi reçu par code : 2 photo(s)")
        self.assertFalse(os.path.exists(self.folder))
        [(raw, proxy)] = self.ws.sql("SELECT raw_path, proxy_path FROM photos WHERE id = 'ph-case-ok-0'")
        with open(os.path.join(self.ws.catalog, raw), "rb") as f:
            self.assertEqual(f.read(), small)
        self.assertTrue(os.path.isfile(os.path.join(self.ws.catalog, proxy)))

        # Every file is in the catalogue now: no file is fetched again.
        self.sender.requests.clear()
        again = self.retirer()
        self.assertTrue(again["dejaPresent"])
        self.assertEqual([r["path"] for r in self.sender.requests if "fichier" in r["path"]], [])

    @unittest.skipIf(NO_NAMESPACE, "needs a mount namespace: %s" % NO_NAMESPACE)
    def test_a_pickup_is_acknowledged_only_once_its_files_are_filed(self):
        files = random_files(1 << 20, 2 << 20)
        self.sender.serve("case-ro", files)
        patients = os.path.join(self.ws.catalog, "media", "patients")
        os.makedirs(patients, exist_ok=True)
        mount_tmpfs(patients, 64 << 20, read_only=True)
        try:
            error = self.retirer_error()
        finally:
            _libc.umount2(patients.encode(), 0)
        self.assertTrue(error.startswith("2 photo(s) n'ont pas pu être rangées (Écriture impossible : "
                                         "Read-only file system"), error)
        self.assertNotIn("/envoi/termine", [r["path"] for r in self.sender.requests])
        self.assertEqual(sorted(n for n in os.listdir(self.folder) if not n.endswith(".zelvio")),
                         sorted(files))

        # Room back, the same code files them from what was kept, and only then says so.
        self.sender.requests.clear()
        result = self.retirer()
        self.assertEqual((result["fichiersNonRanges"], result["nonRanges"]), (0, []))
        self.assertEqual([r["method"] + " " + r["path"] for r in self.sender.requests
                          if "fichier" in r["path"] or "termine" in r["path"]], ["POST /envoi/termine"])
        for h, data in files.items():
            [(raw,)] = self.ws.sql("SELECT raw_path FROM photos WHERE raw_content_hash = ?", (h,))
            with open(os.path.join(self.ws.catalog, raw), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertFalse(os.path.exists(self.folder))

    def test_refusals_and_failures(self):
        files = random_files(1000)
        self.sender.serve("case-ko", files)
        refusals = {
            "inconnu": "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.",
            "expire": "Ce code a expiré. Demandez un nouveau code à votre confrère.",
            "retire": "Cet envoi a déjà été reçu : un code ne sert qu'une fois. Demandez un nouveau code à votre confrère.",
            "annule": "Votre confrère a annulé cet envoi.",
            "vide": "Les photos de cet envoi n'existent plus chez votre confrère.",
            "bloque": "Trop de codes erronés ont été essayés. Réessayez dans un quart d'heure.",
        }
        for motif, message in refusals.items():
            with self.subTest(motif=motif):
                self.sender.refusal = (410, json.dumps({"refus": motif, "depuis": 3}))
                self.assertEqual(self.retirer_error(), message)
        for body in ('{"refus": "suspendu"}', "<html></html>", "", '{"refus": "retire", "refus": "vide"}'):
            with self.subTest(body=body):
                self.sender.refusal = (403, body)
                self.assertEqual(self.retirer_error(),
                                 "Le cabinet de votre confrère a refusé la réception (HTTP 403).")
        self.sender.refusal = None
        self.assertFalse(os.path.exists(self.folder))

        relay_reasons = {
            "code_invalide": "Ce code n'est pas reconnu. Vérifiez-le auprès de votre confrère.",
            "receiver_offline": "Le serveur du cabinet de votre confrère est éteint ou hors ligne. Réessayez plus tard ou prévenez-le.",
            "too_many_sessions": "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.",
            "too_many_attempts": "Trop de tentatives depuis cette connexion. Réessayez dans un quart d'heure.",
            "autre": "Le service de réception Zelvio est momentanément indisponible. Réessayez plus tard.",
        }
        self.relay.mode = "refuse"
        for reason, message in relay_reasons.items():
            with self.subTest(reason=reason):
                self.relay.refusal = (403, json.dumps({"error": reason}))
                self.assertEqual(self.retirer_error(), message)
        self.relay.mode = "pump"
        self.assertFalse(os.path.exists(self.folder))

        self.assertEqual(self.retirer_error(relay="https://relais"), "Adresse du relais invalide.")
        other = SenderStandIn(self.root, variant="imposteur")
        other.serve("case-ko", files)
        relay = Relay("pump", target=other.port)
        try:
            self.assertEqual(self.retirer_error(relay=relay.url),
                             "Le serveur joint ne correspond pas à ce code. Vérifiez le code reçu.")
        finally:
            relay.close()
            other.close()

        self.sender.serve("case-ko", files, format=2)
        self.assertEqual(self.retirer_error(), "Cet envoi a été préparé avec une version plus "
                         "récente de Zelvio. Mettez Zelvio à jour pour l'ouvrir.")
        self.sender.serve("case-ko", files, fichiers=[{"empreinte": list(files)[0].upper(), "taille": 1}])
        self.assertEqual(self.retirer_error(), "Réponse illisible du cabinet de votre confrère.")
        self.sender.serve("case-ko", files, fichiers=[{"empreinte": "../" + list(files)[0][3:], "taille": 1}])
        self.assertEqual(self.retirer_error(), "Réponse illisible du cabinet de votre confrère.")
        self.assertEqual(os.listdir(self.folder), [])

    def test_cut_and_resume(self):
        files = random_files(2000, 3 << 20)
        small, big = list(files)
        self.sender.serve("case-cut", files)
        partial = os.path.join(self.folder, big + ".partiel")
        # A cut in the middle of the big file keeps what arrived.
        self.sender.cut_at[big] = 1 << 20
        self.assertEqual(self.retirer_error(), "La connexion avec le cabinet de votre confrère a été "
                         "interrompue. Réessayez : la réception reprendra où elle s'est arrêtée.")
        self.ws.app.wait_log("[Envoi] retrait interrompu : ")
        self.assertEqual(os.path.getsize(partial), 1 << 20)
        self.assertTrue(os.path.exists(os.path.join(self.folder, small)))

        # The next attempt asks for the rest only, and the case is imported.
        self.sender.requests.clear()
        self.assertEqual(self.retirer()["photos"], 2)
        ranged = [r for r in self.sender.requests if r["path"].endswith(big)]
        self.assertEqual([r["headers"].get("Range") for r in ranged], ["bytes=%d-" % (1 << 20)])
        self.assertEqual([r for r in self.sender.requests if r["path"].endswith(small)], [])
        self.assertFalse(os.path.exists(self.folder))

    def test_whole_file_before_the_cut_completes_with_416(self):
        files = random_files(1 << 20)
        [h] = files
        self.sender.serve("case-416", files)
        self.sender.cut_at[h] = 1 << 20
        self.retirer_error()
        self.assertEqual(os.path.getsize(os.path.join(self.folder, h + ".partiel")), 1 << 20)
        self.sender.requests.clear()
        self.assertEqual(self.retirer()["fichiersNonRanges"], 0)
        self.assertEqual([r["headers"].get("Range") for r in self.sender.requests
                          if r["path"].endswith(h)], ["bytes=%d-" % (1 << 20)])

    def test_cancel_then_damage(self):
        files = random_files(256 << 10)
        [h] = files
        self.sender.serve("case-cancel", files)
        # Cancelled between two pieces; what arrived stays for the next attempt.
        slow = Workstation(self.root, "lent", env={"ZELVIO_TEST_SLOW_FILE_STEP_MS": "200"})
        try:
            folder = os.path.join(slow.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop",
                                  "envois-en-cours", os.path.basename(self.folder))
            call = slow.bridge.send({"cmd": "envoi_retirer", "args": {"code": self.code,
                                                                     "relayUrl": self.relay.url}})
            slow.bridge.wait_event("envoi:retrait", timeout=60, pred=lambda p: p["etape"] == "photos")
            self.assertIsNone(slow.call("envoi_retrait_annuler"))
            self.assertEqual(slow.bridge.wait(call)["err"], "Réception annulée.")
            kept = os.path.getsize(os.path.join(folder, h + ".partiel"))
            self.assertTrue(0 < kept < len(files[h]), kept)
            # The next attempt, damaged on the way, throws the reception folder away.
            self.sender.damaged.add(h)
            self.sender.requests.clear()
            self.assertEqual(slow.error("envoi_retirer", {"code": self.code, "relayUrl": self.relay.url}),
                             "Un fichier est arrivé abîmé. Réessayez la réception.")
            self.assertEqual([r["headers"].get("Range") for r in self.sender.requests
                              if r["path"].endswith(h)], ["bytes=%d-" % kept])
            self.assertFalse(os.path.exists(folder))
        finally:
            slow.stop()


class KilledPickupBuildTest(unittest.TestCase):
    def test_a_start_sweeps_what_killed_builds_left_and_keeps_the_downloads(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-swept-")
        cache = os.path.join(root, "cache")
        pickups = os.path.join(cache, "fr.zelvio.desktop", "envois-en-cours")
        done, partial, other = (b3sum(n.encode()) for n in ("fait", "partiel", "autre"))
        # (pickup folder, file a killed program left there, whether the next start keeps it)
        left = [
            ("0123456789abcdef", "envoi.zelvio.partiel", False),
            ("0123456789abcdef", "envoi.zelvio.partiel.Ab12cZ", False),
            ("0123456789abcdef", done, True),
            ("0123456789abcdef", partial + ".partiel", True),
            ("fedcba9876543210", "envoi.zelvio.partiel.x9Y8z7", False),
            ("fedcba9876543210", other + ".partiel", True),
        ]
        try:
            for folder, name, _ in left:
                os.makedirs(os.path.join(pickups, folder), exist_ok=True)
                with open(os.path.join(pickups, folder, name), "wb") as f:
                    f.write(os.urandom(4096))
            app = App(root=os.path.join(root, "app"), env={"XDG_CACHE_HOME": cache})
            try:
                swept = sum(not kept for _, _, kept in left)
                app.wait_log("[Envoi] %d fichier(s) d'un assemblage interrompu supprimé(s)" % swept,
                             timeout=120)
                for folder in sorted({f for f, _, _ in left}):
                    self.assertEqual(sorted(os.listdir(os.path.join(pickups, folder))),
                                     sorted(n for f, n, kept in left if f == folder and kept), folder)
            finally:
                app.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


class StartupPackageTest(unittest.TestCase):
    def test_the_startup_package_is_given_once(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-start-")
        try:
            path = os.path.join(root, "patient.ZELVIO")
            with open(path, "wb") as f:
                f.write(b"x")
            app = App(root=os.path.join(root, "app"), args=[os.path.join(root, "absent.zelvio"), path])
            try:
                self.assertEqual(app.bridge.call("envoi_fichier_demarrage", {}), path)
                self.assertIsNone(app.bridge.call("envoi_fichier_demarrage", {}))
            finally:
                app.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
