"""Synchronisation with the practice server through the real program's bridge: two catalogues
converging through the stand-in, hostile replicated rows, and the run's batches, pages,
refusals and erasures."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from practice_stand_in import PracticeServer
from relay_stand_in import Relay
from test_receiver_connection import QUIET_NETWORK, pairing_code
from zelvio_client import App, CommandError, catalog_sql, put_photo, unnamed_media


def b3sum(path):
    return subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True,
                          text=True).stdout.strip()


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]), int(out[1])


def server_row(at, table, rid, **payload):
    """A row as the server hands it out, written elsewhere at `at`."""
    payload.update({"id": rid, "updated_at": at})
    return {"table_name": table, "record_id": rid, "row_updated_at": at,
            "payload_json": json.dumps(payload)}


class Workstation:
    """One program with its own home, machine folder, identifier and catalogue, paired with
    the server."""

    def __init__(self, root, name, server, machine_id, env=None):
        folder = os.path.join(root, name)
        os.makedirs(folder)
        id_file = os.path.join(folder, "machine-id")
        with open(id_file, "w") as f:
            f.write(machine_id + "\n")
        self.env = dict(QUIET_NETWORK, ZELVIO_SMBIOS_TABLE=os.path.join(folder, "no-dmi"),
                        ZELVIO_MACHINE_ID=id_file, **(env or {}))
        self.app = App(root=os.path.join(folder, "app"), env=self.env)
        self.bridge = self.app.bridge
        self.catalog = os.path.join(folder, "Catalogue")
        self.bridge.call("catalog_create", {"params": {"path": self.catalog}})
        self.bridge.call("receiver_pair", {"address": server.address,
                                           "expectedFingerprint": server.fingerprint,
                                           "code": "ABCD-2345", "practitionerId": "prat-1"})

    def restart(self, env=None):
        """The program started again on the same folders, its catalogue open."""
        self.app.stop()
        self.app = App(root=self.app.root, env=dict(self.env, **(env or {})))
        self.bridge = self.app.bridge
        self.bridge.call("catalog_open", {"path": self.catalog})

    def call(self, cmd, args=None):
        return self.bridge.call(cmd, args or {}, timeout=120)

    def sync(self, wait=True):
        args = {"practitionerId": " prat-1 "}
        if not wait:
            return self.bridge.send({"cmd": "receiver_sync_now", "args": args})
        return self.call("receiver_sync_now", args)

    def sql(self, statement, params=()):
        return catalog_sql(self.catalog, statement, params)

    def path(self, stored):
        return os.path.join(self.catalog, stored)

    def events(self, name):
        """Payloads of the events of that name received so far, in order."""
        out = []
        while not self.bridge.events.empty():
            msg = self.bridge.events.get_nowait()
            if msg["event"] == name:
                out.append(msg["payload"])
        return out


class TwoCatalogues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-")
        cls.server = PracticeServer(cls.root)
        cls.store = cls.server.enable_sync()
        cls.a = Workstation(cls.root, "a", cls.server, "a" * 32)
        cls.b = Workstation(cls.root, "b", cls.server, "b" * 32)

    @classmethod
    def tearDownClass(cls):
        cls.a.app.stop()
        cls.b.app.stop()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def import_files(self, ws, pid, sid, files):
        ws.call("ingest_import_files", {"paths": files, "patientId": pid, "sessionId": sid})
        while True:
            msg = ws.bridge.events.get(timeout=60)
            if msg["event"] == "ingest:import_complete":
                break

    def import_photos(self, ws, pid, sid, sid2):
        """Two originals in one session, and the first again in another."""
        inbox = os.path.join(self.root, "inbox")
        os.makedirs(inbox)
        for name, colour in (("sourire.jpg", "red"), ("profil.jpg", "blue")):
            subprocess.run(["/usr/bin/convert", "-size", "900x600", "gradient:%s-white" % colour,
                            "-quality", "85", os.path.join(inbox, name)], check=True)
        self.import_files(ws, pid, sid, [os.path.join(inbox, n) for n in ("sourire.jpg", "profil.jpg")])
        self.import_files(ws, pid, sid2, [os.path.join(inbox, "sourire.jpg")])
        shutil.rmtree(inbox)

    def test_catalogues_converge(self):
        a, b = self.a, self.b
        pid = a.call("patient_create", {"params": {"nom": "Durand", "prenom": "Élodie"}})
        sid = a.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        sid2 = a.call("session_create", {"params": {"patientId": pid, "title": "Contrôle"}})
        gone = a.call("session_create", {"params": {"patientId": pid, "title": "Doublon"}})
        self.import_photos(a, pid, sid, sid2)
        photos = a.sql("SELECT id, raw_content_hash FROM photos ORDER BY id")
        self.assertEqual(len(photos), 3)
        self.assertEqual(len({h for _, h in photos}), 2)  # one original imported twice
        edited = photos[0][0]
        a.call("photo_add_edit", {"photoId": edited, "editType": "adjustment",
                                  "parameterPath": "exposure", "parameterValue": "0.5"})
        a.call("photo_add_edit", {"photoId": edited, "editType": "crop",
                                  "parameterValue": '{"x":10,"y":10,"width":100,"height":80}'})
        with open(os.path.join(self.root, "avatar.jpg"), "wb") as f:
            subprocess.run(["/usr/bin/convert", "-size", "64x64", "xc:green", "jpg:-"], check=True,
                           stdout=f)
        with open(os.path.join(self.root, "avatar.jpg"), "rb") as f:
            a.call("patient_save_profile_picture",
                   {"patientId": pid, "imageData": list(f.read()), "extension": "jpg"})
        a.call("session_delete", {"sessionId": gone})

        report = a.sync()
        self.assertEqual(list(report), ["pushed", "pulled", "keptLocal", "rowsPending", "duplicates",
                                        "diskLow", "mediaPending", "mediaUploaded",
                                        "mediaDownloaded", "mediaAvatars", "localDiskFull",
                                        "editedPhotoIds", "error", "via",
                                        "movedFilesWaiting", "serverWentBack"])
        self.assertGreater(report["pushed"], 5)
        self.assertEqual((report["error"], report["via"], report["localDiskFull"],
                          report["serverWentBack"]), (None, "lan", None, False))
        avatar_hash = a.sql("SELECT profil_picture_hash FROM patients WHERE id = ?", (pid,))[0][0]
        self.assertEqual(self.store.complete, {h for _, h in photos} | {avatar_hash})
        self.assertEqual(report["mediaUploaded"], 3)
        self.assertTrue(self.server.logged("PUT /media/" + avatar_hash))

        report = b.sync()
        self.assertEqual(report["rowsPending"], 0)
        # Three photos (the copy given the file received for the first) and one avatar.
        self.assertEqual(report["mediaDownloaded"], 4)
        self.assertEqual(report["editedPhotoIds"], [edited])
        self.assertEqual(report["mediaPending"], 0)
        replicated = "SELECT id, session_id, raw_content_hash, original_filename, orientation FROM photos ORDER BY id"
        self.assertEqual(b.sql(replicated), a.sql(replicated))
        self.assertEqual(b.sql("SELECT id, nom, prenom, profil_picture_hash FROM patients"),
                         a.sql("SELECT id, nom, prenom, profil_picture_hash FROM patients"))
        self.assertIsNotNone(b.sql("SELECT deleted_at FROM sessions WHERE id = ?", (gone,))[0][0])
        for pho, digest, raw, proxy, thumb, session in b.sql(
                "SELECT id, raw_content_hash, raw_path, proxy_path, thumb_path, session_id "
                "FROM photos"):
            self.assertTrue(raw.startswith("media/patients/%s/sessions/%s/raw/" % (pid, session)),
                            raw)
            self.assertEqual(b3sum(b.path(raw)), digest)
            self.assertEqual(max(image_size(b.path(thumb))), 320)
            self.assertEqual(image_size(b.path(proxy)), (900, 600))
        # The copy has a file of its own, in its session, of the bytes received once.
        self.assertEqual(len({r for (r,) in b.sql("SELECT raw_path FROM photos")}), 3)
        self.assertEqual([len(self.server.logged("GET /media/" + h)) for h in
                          sorted({h for _, h in photos})], [1, 1])
        history = ("SELECT sequence, edit_type, parameter_path, parameter_value FROM "
                   "photo_adjustments_history WHERE photo_id = ? ORDER BY sequence")
        self.assertEqual(b.sql(history, (edited,)), a.sql(history, (edited,)))
        cursor = "SELECT current_sequence FROM photos WHERE id = ?"
        self.assertEqual(b.sql(cursor, (edited,)), a.sql(cursor, (edited,)))
        picture = b.sql("SELECT profil_picture FROM patients WHERE id = ?", (pid,))[0][0]
        self.assertEqual(b3sum(b.path("media/patients/%s/profil/%s" % (pid, picture))), avatar_hash)
        self.assertEqual(b.sql("SELECT open_count FROM patients"), [(0,)])

        # B edits; A pulls it into its history.
        b.call("photo_add_edit", {"photoId": edited, "editType": "adjustment",
                                  "parameterPath": "contrast", "parameterValue": "12"})
        self.assertGreater(b.sync()["pushed"], 0)
        report = a.sync()
        self.assertEqual(report["editedPhotoIds"], [edited])
        self.assertEqual(a.sql(history, (edited,)), b.sql(history, (edited,)))
        self.assertEqual(a.sql(history, (edited,))[-1][2:], ("contrast", "12"))

    def test_hostile_rows_stay_inside_the_catalogue(self):
        b = self.b
        bait = os.path.join(self.root, "appât")
        os.makedirs(bait)
        digests = []
        for content in (b"hostile original", b"other original"):
            digest = subprocess.run(["b3sum", "--no-names"], input=content, capture_output=True,
                                    check=True).stdout.decode().strip()
            self.store.media[digest] = content
            self.store.complete.add(digest)
            digests.append(digest)
        at = "2024-05-01 10:00:00"
        self.store.add_rows([
            server_row(at, "patients", "hp", nom="H", prenom="P"),
            server_row(at, "sessions", "../../x", patient_id="hp"),
            server_row(at, "sessions", "hs", patient_id="hp"),
            server_row(at, "photos", "h1", session_id="../../x", raw_content_hash=digests[1]),
            server_row(at, "photos", "h2", session_id="hs", raw_content_hash=digests[0],
                       original_filename="../../../x", raw_path="/etc/passwd",
                       proxy_path="../../../../etc/hostname", thumb_path=bait),
        ], "poste-h")
        before = set(os.listdir(self.root))
        self.server.requests.clear()
        b.sync()
        self.assertEqual(set(os.listdir(self.root)), before)
        self.assertEqual(os.listdir(bait), [])
        raw = b.sql("SELECT raw_path FROM photos WHERE id = 'h2'")[0][0]
        self.assertEqual(raw, "media/patients/hp/sessions/hs/raw/x")
        self.assertEqual(b.sql("SELECT raw_path, proxy_path FROM photos WHERE id = 'h1'"), [(None, None)])
        outside = subprocess.run(["find", self.root, "-name", "x", "-not", "-path", b.catalog + "/*"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertEqual(outside, "")
        self.assertEqual([r for r in self.server.requests if r["method"] == "PUT"], [])
        self.assertIn("Identifiant de dossier invalide", b.app.log_text())


class OneWorkstation(unittest.TestCase):
    """One workstation paired with a server of its own."""
    name = "c"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-%s-" % cls.name)
        cls.server = PracticeServer(cls.root)
        cls.ws = Workstation(cls.root, cls.name, cls.server, cls.name * 32)

    @classmethod
    def tearDownClass(cls):
        cls.ws.app.stop()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)


class RunMechanics(OneWorkstation):
    """One workstation against a server whose store each test scripts."""

    def setUp(self):
        self.store = self.server.enable_sync()
        self.server.requests.clear()
        self.ws.events("sync:progress")
        self.ws.sync()  # whatever the catalogue holds reaches this store first
        self.ws.events("sync:progress")
        self.server.requests.clear()

    def lab_contacts(self, n, start=0):
        self.ws.sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                    "INSERT INTO lab_contacts (id, name, email) SELECT 'lab-' || (i + ?), 'n', 'e' FROM k",
                    (n, start))

    def pushes(self):
        return [len(json.loads(r["body"])["rows"]) for r in self.server.logged("POST /sync/push")]

    def test_push_in_batches_of_500(self):
        self.lab_contacts(1234)
        report = self.ws.sync()
        self.assertEqual(self.pushes(), [500, 500, 234])
        self.assertEqual(report["pushed"], 1234)
        progress = [(p["done"], p["total"]) for p in self.ws.events("sync:progress") if p["stage"] == "push"]
        self.assertEqual(progress, [(0, 1234), (500, 1234), (1000, 1234), (1234, 1234)])
        # Nothing changed since: no request, no push event.
        self.server.requests.clear()
        self.assertEqual(self.ws.sync()["pushed"], 0)
        self.assertEqual(self.pushes(), [])
        self.assertEqual([p for p in self.ws.events("sync:progress") if p["stage"] == "push"], [])

    def test_refused_table_is_left_out_and_offered_again(self):
        self.lab_contacts(3, 5000)
        self.ws.sql("INSERT INTO custom_labels (id, label_text) VALUES ('lbl-refus', 'Refus')")
        self.store.refuse_tables = {"lab_contacts"}
        report = self.ws.sync()
        self.assertIn("ne connaît pas encore : lab_contacts", report["error"])
        sent = [json.loads(r["body"])["rows"] for r in self.server.logged("POST /sync/push")]
        self.assertEqual(len(sent), 2)
        self.assertFalse(any(r["table_name"] == "lab_contacts" for r in sent[1]))
        self.assertIn("lbl-refus", [r["record_id"] for r in sent[1]])
        # Accepted next time, the other rows not sent again.
        self.store.refuse_tables = set()
        self.server.requests.clear()
        self.assertIsNone(self.ws.sync()["error"])
        ids = [r["record_id"] for req in self.server.logged("POST /sync/push")
               for r in json.loads(req["body"])["rows"]]
        self.assertEqual(sorted(ids), ["lab-5001", "lab-5002", "lab-5003"])

    def test_refusal_of_a_table_not_in_the_batch_ends_the_run(self):
        self.lab_contacts(1, 7000)
        self.store.faults["POST /sync/push"] = [
            (422, "application/json", '{"error":"table non réplicable : photos"}')]
        with self.assertRaises(Exception) as e:
            self.ws.sync()
        self.assertEqual(str(e.exception), "table non réplicable : photos (HTTP 422)")

    def test_server_without_space_gets_no_writes(self):
        self.lab_contacts(1, 8000)
        self.store.accepting_writes = False
        report = self.ws.sync()
        self.assertTrue(report["error"].startswith("Le serveur du cabinet n'a plus assez d'espace disque."))
        routes = {r["method"] + " " + r["path"].split("?")[0] for r in self.server.requests}
        self.assertEqual(routes, {"GET /sync/meta", "GET /sync/pull"})

    def test_pull_pages_and_a_stuck_page(self):
        at = "2024-05-01 10:00:00"
        # The workstation keeps its cursor from the earlier stores: this one carries on from it.
        base = self.ws.sql("SELECT pull_cursor FROM receiver_sync_state")[0][0]
        self.store.seq = base
        self.store.add_rows([{"table_name": "lab_contacts", "record_id": "srv-%d" % i,
                              "row_updated_at": at,
                              "payload_json": json.dumps({"id": "srv-%d" % i, "name": "n",
                                                          "email": "e", "updated_at": at})}
                             for i in range(250)], "poste-srv")
        self.store.page_size = 100
        report = self.ws.sync()
        # The first page starts at the row last pulled, asked again to see that the server still
        # numbers it so, and taken out before the rows are applied.
        self.assertEqual([r["path"] for r in self.server.logged("GET /sync/pull")],
                         ["/sync/pull?since=%d" % (base + n) for n in (-1, 99, 199)])
        self.assertEqual(report["pulled"], 250)
        progress = [(p["done"], p["total"]) for p in self.ws.events("sync:progress") if p["stage"] == "pull"]
        self.assertEqual(progress, [(base + n, base + 250) for n in (99, 199, 250)])
        # A server whose page does not move the cursor: the pull stops instead of looping.
        self.server.requests.clear()
        stuck = dict(self.store.rows[0], server_seq=1)
        self.store.faults["GET /sync/pull"] = [
            (200, "application/json", json.dumps({"rows": [stuck], "server_seq": base + 999}))]
        self.ws.sync()
        self.assertEqual(len(self.server.logged("GET /sync/pull")), 1)
        self.ws.app.wait_log("réception arrêtée")

    def test_a_second_deletion_of_an_id_is_pushed_again(self):
        old = "2001-01-01 00:00:00"
        for table, rid, insert in (
                ("lab_contacts", "lab-again", "INSERT INTO lab_contacts (id, name, email) VALUES "
                 "('lab-again', 'n', 'e')"),
                ("export_settings", "again", "INSERT INTO export_settings (id, value) VALUES "
                 "('again', '1')")):
            with self.subTest(table):
                self.ws.sql(insert)
                self.ws.sql("DELETE FROM %s WHERE id = ?" % table, (rid,))
                # The first deletion, sent long ago.
                self.ws.sql("UPDATE sync_tombstones SET deleted_at = ? WHERE table_name = ? AND "
                            "record_id = ?", (old, table, rid))
                self.ws.sync()
                self.ws.sql(insert)
                self.ws.sql("DELETE FROM %s WHERE id = ?" % table, (rid,))
                self.server.requests.clear()
                self.ws.sync()
                sent = [r for req in self.server.logged("POST /sync/push")
                        for r in json.loads(req["body"])["rows"]
                        if r["record_id"] == table + "/" + rid]
                self.assertEqual(len(sent), 1, sent)
                self.assertEqual(sent[0]["table_name"], "tombstones")
                self.assertGreater(sent[0]["row_updated_at"], old)
        # Sent once a second has passed: the watermark then lies past these deletions, and the
        # next test's server does not get them again.
        time.sleep(1.1)
        self.ws.sync()

    def test_erasures_are_forwarded(self):
        hashes = ["e%063d" % i for i in range(4)]
        self.ws.sql("INSERT INTO pending_media_erasures (hash, requested_at) VALUES (?, '2024-01-01'), "
                    "(?, '2024-01-02'), (?, '2024-01-03'), (?, '2024-01-04')", tuple(hashes))
        self.store.erasures = {hashes[0]: 204, hashes[1]: 404, hashes[2]: 409, hashes[3]: 503}
        self.ws.sync()
        self.assertEqual([r["path"].split("/")[-1] for r in self.server.requests if r["method"] == "DELETE"],
                         hashes)
        self.assertEqual(sorted(h for (h,) in self.ws.sql("SELECT hash FROM pending_media_erasures")),
                         hashes[2:])
        self.ws.app.wait_log("[Art.17] effacement %s refusé (503 Service Unavailable)" % hashes[3])
        self.ws.app.wait_log("[Sync] Art.17 : 2 média(s) effacé(s) sur le serveur")


class PulledUpdates(OneWorkstation):
    """Newer versions of rows the workstation already holds, pulled once the home search
    watches the catalogue, and again once the catalogue is opened anew."""
    name = "e"

    def setUp(self):
        self.store = self.server.enable_sync()

    def offer(self, at, changes):
        """Another workstation's newer version of each row, made from the version the server
        holds."""
        rows = []
        for (table, rid), change in changes.items():
            held = [r for r in self.store.rows if (r["table_name"], r["record_id"]) == (table, rid)]
            self.assertEqual(len(held), 1, (table, rid))
            payload = dict(json.loads(held[0]["payload_json"]), updated_at=at, **change)
            rows.append({"table_name": table, "record_id": rid, "row_updated_at": at,
                         "payload_json": json.dumps(payload)})
        self.store.add_rows(rows, "poste-x")

    def test_updates_of_a_session_photo_and_patient_are_written(self):
        ws = self.ws
        pid = ws.call("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
        sid = ws.call("session_create", {"params": {"patientId": pid, "title": "Bilan",
                                                    "specialtyId": "ortho"}})
        pho = put_photo(ws.catalog, pid, sid, "ph-maj", rating=1)
        self.assertIsNone(ws.sync()["error"])  # the server now holds the three rows
        self.assertEqual(ws.call("home_search", {"query": "mar"})["sessions"]["total"], 1)
        rounds = [("après une recherche", "Marchal", "Contrôle", "2020-01-01 09:00:00", 4),
                  ("après une réouverture", "Marceau", "Suivi", "2019-06-01 09:00:00", 2)]
        for when, nom, title, created, rating in rounds:
            with self.subTest(when):
                if when == "après une réouverture":
                    self.assertIs(ws.call("catalog_open", {"path": ws.catalog}), True)
                    # The rows pulled last go back to the server first, as they were.
                    self.assertIsNone(ws.sync()["error"])
                # Written elsewhere in a later second than every local write, the RAW hash the
                # opening filled in among them: it goes out as the second after its base.
                time.sleep(2.1)
                at = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
                self.offer(at, {("patients", pid): {"nom": nom},
                                ("sessions", sid): {"title": title, "created_at": created,
                                                    "captured_at": created},
                                ("photos", pho): {"rating": rating, "notes": title}})
                report = ws.sync()
                self.assertEqual((report["pulled"], report["rowsPending"], report["error"]),
                                 (3, 0, None))
                self.assertEqual(ws.sql("SELECT COUNT(*) FROM sync_pending_rows"), [(0,)])
                sessions = ws.call("session_list_by_patient", {"patientId": pid})
                self.assertEqual([(s["id"], s["title"], s["capturedAt"]) for s in sessions],
                                 [(sid, title, created)])
                photos = ws.call("photo_list_by_session", {"sessionId": sid})
                self.assertEqual([(p["id"], p["rating"]) for p in photos], [(pho, rating)])
                self.assertEqual([p["nom"] for p in ws.call("patient_list", {"search": nom})],
                                 [nom])
                found = ws.call("home_search", {"query": nom, "kind": "sessions"})["sessions"]
                self.assertEqual([(i["id"], i["title"]) for i in found["items"]], [(sid, title)])


class HashedHere(OneWorkstation):
    """A photo whose RAW hash this workstation filled in while another rated it."""
    name = "d"
    setUp = PulledUpdates.setUp
    offer = PulledUpdates.offer

    def test_a_hash_computed_here_keeps_an_edit_made_elsewhere(self):
        """The RAW hash the opening of a catalogue fills in for a photo kept before hashes were
        is no edit: it neither passes over a rating made elsewhere before it nor is lost."""
        ws = self.ws
        pid = ws.call("patient_create", {"params": {"nom": "Hachette", "prenom": "Zoé"}})
        sid = ws.call("session_create", {"params": {"patientId": pid, "title": "Hash"}})
        pho = put_photo(ws.catalog, pid, sid, "ph-hash", rating=1)
        self.assertIsNone(ws.sync()["error"])
        time.sleep(1.1)
        self.offer(time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()), {("photos", pho): {"rating": 5}})
        time.sleep(1.1)
        self.assertGreaterEqual(ws.call("backfill_raw_hashes", {}), 1)
        [(digest,)] = ws.sql("SELECT raw_content_hash FROM photos WHERE id = ?", (pho,))
        self.assertTrue(digest)
        report = ws.sync()
        self.assertEqual((report["pulled"], report["error"]), (1, None))
        self.assertEqual(ws.sql("SELECT rating, raw_content_hash FROM photos WHERE id = ?", (pho,)),
                         [(5, digest)])
        self.assertIsNone(ws.sync()["error"])
        held = [json.loads(r["payload_json"]) for r in self.store.rows if r["record_id"] == pho]
        self.assertEqual([(h["rating"], h["raw_content_hash"]) for h in held], [(5, digest)])


class KilledReception(OneWorkstation):
    """The program killed while it receives a photo's files, then started again and synced."""
    name = "f"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.store = cls.server.enable_sync()

    def announce(self, key):
        """A photo whose original, a real picture, the server holds. Answers (photo id, hash,
        the original's bytes)."""
        path = os.path.join(self.root, "arrivee-%s.jpg" % key)
        subprocess.run(["/usr/bin/convert", "-size", "900x600", "plasma:", "-quality", "85", path],
                       check=True)
        with open(path, "rb") as f:
            content = f.read()
        digest = b3sum(path)
        os.remove(path)
        self.store.media[digest] = content
        self.store.complete.add(digest)
        at = "2024-06-01 09:00:00"
        self.store.add_rows([
            server_row(at, "patients", "p" + key, nom="Coupé", prenom="Kill"),
            server_row(at, "sessions", "s" + key, patient_id="p" + key),
            server_row(at, "photos", "ph" + key, session_id="s" + key, raw_content_hash=digest,
                       byte_size=len(content), original_filename="arrivee-%s.jpg" % key),
        ], "poste-capture")
        return "ph" + key, digest, content

    def staging(self):
        return os.path.join(self.ws.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop",
                            "receiver-staging")

    @staticmethod
    def stored_original(key):
        """Where the original of announce(key) belongs, as its row names it."""
        return "media/patients/p%s/sessions/s%s/raw/arrivee-%s.jpg" % (key, key, key)

    def check_received(self, key, pho, digest):
        """The photo holds its original whole under its own name, with a proxy and a
        thumbnail, and no file is left over anywhere the reception writes."""
        ws = self.ws
        [(raw, proxy, thumb)] = ws.sql(
            "SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?", (pho,))
        self.assertEqual(raw, self.stored_original(key))
        self.assertEqual(b3sum(ws.path(raw)), digest)
        self.assertEqual(image_size(ws.path(thumb))[0], 320)
        self.assertTrue(os.path.isfile(ws.path(proxy)), proxy)
        self.assertEqual(unnamed_media(ws.catalog), [])
        self.assertEqual(os.listdir(self.staging()), [])
        self.assertEqual([f for f in os.listdir(ws.catalog) if f.startswith("pending-")], [])

    def test_a_kill_during_reception_leaves_the_photo_whole_under_its_name(self):
        ws = self.ws
        # The body paced over half a second lands the kill inside the download; sent at once,
        # with each file step slowed, the kill lands in the step after the original is whole in
        # its folder (waited for, not guessed, so that a loaded machine lands there too).
        moments = [("pendant le téléchargement", 0.5, d) for d in (0.02, 0.08, 0.15)] + \
                  [("pendant la mise en place", 0.0, d) for d in (0.05, 0.1, 0.15)]
        for n, (when, pace, delay) in enumerate(moments):
            with self.subTest(when, delay=delay):
                key = str(n)
                pho, digest, content = self.announce(key)
                route = "/media/" + digest
                self.server.started[route] = threading.Event()
                self.server.paced[route] = pace
                ws.restart({"ZELVIO_TEST_SLOW_FILE_STEP_MS": "400"})
                ws.sync(wait=False)
                self.assertTrue(self.server.started[route].wait(60), "original never asked for")
                placed = ws.path(self.stored_original(key))
                if not pace:
                    deadline = time.time() + 60
                    while not (os.path.exists(placed) and os.path.getsize(placed) == len(content)):
                        self.assertLess(time.time(), deadline, "original never placed")
                        time.sleep(0.005)
                time.sleep(delay)
                ws.app.proc.send_signal(signal.SIGKILL)
                ws.app.proc.wait(10)
                del self.server.paced[route]
                # Cut where the case says, before the photo's row named its files.
                self.assertEqual(ws.sql("SELECT raw_path FROM photos WHERE id = ?", (pho,)),
                                 [(None,)])
                staged = os.path.join(self.staging(), digest + ".download")
                if pace:
                    self.assertFalse(os.path.exists(placed))
                    self.assertLess(os.path.getsize(staged) if os.path.exists(staged) else 0,
                                    len(content))
                else:
                    self.assertEqual(b3sum(placed), digest)

                ws.restart()
                report = ws.sync()
                self.assertEqual((report["error"], report["mediaPending"]), (None, 0))
                self.check_received(key, pho, digest)

    def test_an_original_an_older_version_left_is_taken_as_it_is(self):
        """Killed before its row named it, the original stands at the photo's own name with
        nothing that says so: it is taken, not received again under another name."""
        pho, digest, content = self.announce("v")
        placed = self.ws.path(self.stored_original("v"))
        os.makedirs(os.path.dirname(placed))
        with open(placed, "wb") as f:
            f.write(content)
        self.server.requests.clear()
        report = self.ws.sync()
        self.assertEqual((report["error"], report["mediaPending"]), (None, 0))
        self.assertEqual(self.server.logged("GET /media/" + digest), [])
        self.check_received("v", pho, digest)

    def test_a_refused_download_makes_no_folder(self):
        pho, digest, _ = self.announce("x")
        self.store.complete.discard(digest)
        self.assertEqual(self.ws.sync()["mediaPending"], 1)
        self.assertFalse(os.path.exists(self.ws.path("media/patients/px")))
        # Sent later by its workstation: received at the next sync.
        self.store.complete.add(digest)
        self.assertEqual(self.ws.sync()["mediaPending"], 0)
        self.check_received("x", pho, digest)

    def test_another_picture_at_the_photos_own_name_is_left_alone(self):
        pho, digest, content = self.announce("w")
        placed = self.ws.path(self.stored_original("w"))
        os.makedirs(os.path.dirname(placed))
        with open(placed, "wb") as f:
            f.write(content[:-1] + bytes([content[-1] ^ 1]))
        report = self.ws.sync()
        self.assertEqual((report["error"], report["mediaPending"]), (None, 0))
        [(raw,)] = self.ws.sql("SELECT raw_path FROM photos WHERE id = ?", (pho,))
        self.assertNotEqual(raw, self.stored_original("w"))
        self.assertEqual(b3sum(self.ws.path(raw)), digest)
        with open(placed, "rb") as f:
            self.assertNotEqual(f.read(), content)


class ThroughTheRelay(unittest.TestCase):
    """A workstation paired from outside reaches the server only through the relay."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-relay-")
        cls.server = PracticeServer(cls.root, receiver_id="recv-7")
        cls.server.enable_sync()
        cls.relay = Relay("pump", target=cls.server.port)
        cls.failing = Relay("refuse")
        cls.app = App(root=os.path.join(cls.root, "app"), env=QUIET_NETWORK)
        cls.bridge = cls.app.bridge
        cls.bridge.call("catalog_create", {"params": {"path": os.path.join(cls.root, "Catalogue")}})
        local = cls.bridge.call("receiver_remote_open", {"relayUrl": cls.relay.url,
                                                         "receiverId": "recv-7", "token": "t"})
        cls.bridge.call("receiver_pair", {
            "address": local, "expectedFingerprint": cls.server.fingerprint,
            "code": pairing_code("WXYZ6789", cls.server.fingerprint), "practitionerId": "prat-1",
            "remote": ["recv-7"]})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.relay.close()
        cls.failing.close()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def sync(self, relay_url):
        return self.bridge.call("receiver_sync_now", {
            "practitionerId": "prat-1",
            "remote": {"relayUrl": relay_url, "receiverId": "recv-7", "token": "jeton-relais"}},
            timeout=120)

    def test_relay_failures_are_explained(self):
        report = self.sync(self.relay.url)
        self.assertEqual((report["via"], report["error"]), ("relay", None))
        self.assertEqual(self.relay.upgrades[-1]["path"], "/client?receiver_id=recv-7")
        self.assertTrue(self.server.logged("GET /sync/meta"))

        # A relay nobody answers at: a port held bound without listening refuses connections
        # (and cannot be taken by another program meanwhile).
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        nowhere = "ws://127.0.0.1:%d" % held.getsockname()[1]
        offline = ("Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus "
                   "Internet). Vos données restent sur ce poste et se synchroniseront à son retour.")
        cases = [
            (self.failing.url, (403, '{"error":"invalid_token"}'),
             "Session expirée : reconnectez-vous à Zelvio."),
            (self.failing.url, (503, '{"error":"receiver_offline"}'), offline),
            (self.failing.url, (429, '{"error":"too_many_sessions"}'),
             "Trop de connexions simultanées depuis ce poste. Réessayez dans un instant."),
            (nowhere, None, "Relais Zelvio injoignable (connexion Internet ?) — "),
        ]
        for url, refusal, message in cases:
            with self.subTest(message=message):
                if refusal:
                    self.failing.refusal = refusal
                with self.assertRaises(CommandError) as e:
                    self.sync(url)
                # The relay's reason, not the run's own "Serveur injoignable : …".
                self.assertTrue(str(e.exception).startswith(message), str(e.exception))
                if refusal:
                    self.assertEqual(self.failing.upgrades[-1]["path"], "/client?receiver_id=recv-7")
        # The failed route is not kept: the working relay is used again.
        self.assertEqual(self.sync(self.relay.url)["via"], "relay")


if __name__ == "__main__":
    unittest.main()
