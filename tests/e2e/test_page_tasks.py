"""Everyday tasks as a page runs them, each a short session through the bridge that ends on
what the user sees: the photo in the catalogue, the file on disk, the mail received, the row on
the other workstation. One program serves the tasks of one workstation; two paired
workstations and a third site serve the tasks between them."""
import email
import email.policy
import ftplib
import io
import json
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest
import urllib.parse

from PIL import Image

from email_fixtures import Certificates, MailServer, PASSWORD, USER, write_email_settings
from envoi_fixtures import Workstation as Site, b3sum
from relay_stand_in import Relay
from test_envoi_code import SECRET, SenderStandIn, check_value, retrait_for
from test_ftp_server import env_for, free_port
from test_look_match import save, scene
from test_practice_push import until
from test_receiver_connection import QUIET_NETWORK
from test_receiver_sync import Workstation
from vdds_stand_in import StandInInstall

RED, GREEN, BLUE = (220, 30, 30), (30, 200, 40), (30, 40, 220)


def write_jpeg(path, colour, size=(320, 240)):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    Image.new("RGB", size, colour).save(path, "JPEG", quality=92)
    with open(path, "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def near(got, want, tol=16):
    return all(abs(a - b) <= tol for a, b in zip(got, want))


class PageSession:
    """What the page keeps between calls: one bridge and the events met on the way."""

    def __init__(self, bridge, files):
        self.bridge = bridge
        self.files = files

    def call(self, cmd, args=None, timeout=120):
        return self.bridge.call(cmd, args or {}, timeout=timeout)

    def patient_session(self, nom, title="Bilan", **session):
        pid = self.call("patient_create", {"params": {"nom": nom, "prenom": "Léa"}})
        sid = self.call("session_create", {"params": dict(session, patientId=pid, title=title)})
        return pid, sid

    def import_pictures(self, pid, sid, pictures, folder):
        """Imports {name: colour} from a folder of their own; gives the answer by file name."""
        inbox = os.path.join(self.files, folder)
        for name, colour in pictures.items():
            write_jpeg(os.path.join(inbox, name), colour)
        photos = self.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                   "sessionId": sid})
        return {p["filename"]: p for p in photos}

    def event(self, name, pred=None, timeout=60):
        """The first event of that name received so far or later that `pred` accepts."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for msg in list(self.bridge.all_events):
                if msg["event"] == name and (pred is None or pred(msg["payload"])):
                    return msg["payload"]
            time.sleep(0.05)
        raise AssertionError("no event " + name)

    def names(self, sid):
        return sorted(p["originalFilename"] for p in self.call("photo_list_by_session",
                                                               {"sessionId": sid}))


class OneWorkstation(unittest.TestCase, PageSession):
    """The program installed with the real bridge program beside it (for the practice
    software), its FTP server on a port of its own and the hot folder's waits shortened."""

    @classmethod
    def setUpClass(cls):
        cls.install = StandInInstall(bridge=os.environ.get("ZELVIO_VDDS_EXE"))
        cls.files = tempfile.mkdtemp(prefix="zelvio-e2e-tasks-")
        cls.tmp = os.path.join(cls.files, "tmp")
        os.makedirs(cls.tmp)
        cls.registry = os.path.join(cls.install.dir, "VDDS_MMI.INI")
        cls.ftp_port = free_port()
        env = dict(env_for(cls.ftp_port), TMPDIR=cls.tmp, ZELVIO_HOTFOLDER_TIME_SCALE="10",
                   ZELVIO_VDDS_INI=cls.registry, ZELVIO_VDDS_FAKE_PVS="ok")
        cls.app = cls.install.app(env=env)
        cls.bridge = cls.app.bridge
        cls.catalog = os.path.join(cls.files, "Catalogue")
        cls.bridge.call("catalog_create", {"params": {"path": cls.catalog}})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.install.remove()
        shutil.rmtree(cls.files, ignore_errors=True)

    def test_a_scenario_and_its_planche(self):
        scenario = self.call("scenario_create", {"params": {"name": "Bilan trois vues", "steps": [
            {"name": "Face"}, {"name": "Profil"}, {"name": "Sourire"}]}})
        steps = [s["name"] for s in self.call("scenario_get", {"id": scenario})["steps"]]
        self.assertEqual(steps, ["Face", "Profil", "Sourire"])
        pid, sid = self.patient_session("Planche", scenarioId=scenario)
        photos = self.import_pictures(pid, sid, {"v1.jpg": RED, "v2.jpg": GREEN, "v3.jpg": BLUE},
                                      "scenario")
        # Each view of the series holds one of the photos, none missing.
        filed = {p["scenarioStepName"]: p for p in photos.values()}
        self.assertEqual(sorted(filed), sorted(steps))
        self.assertEqual(self.call("scenario_missing_slots", {"sessionId": sid}), [])
        [listed] = self.call("session_list_by_patient", {"patientId": pid})
        self.assertEqual([(s["scenarioId"], s["scenarioPhotoCount"], s["scenarioStepCount"])
                          for s in listed["scenarios"]], [(scenario, 3, 3)])

        order = [filed[name]["id"] for name in steps]
        folder = self.call("planche_temp_dir")
        item = self.call("composite_board_export", {"input": {
            "board": {"outputWidth": 900, "outputHeight": 300, "cols": 3,
                      "slots": [{"index": i, "photoId": p, "fit": "cover"}
                                for i, p in enumerate(order)]},
            "outputFolder": folder, "filename": "bilan"}})
        done = self.event("export_status", lambda p: p["queueItemId"] == item
                          and p["status"] in ("completed", "failed"))
        self.assertEqual((done["status"], done["errorMessage"]), ("completed", None))
        board = done["outputPath"]
        colours = {p["id"]: self.colour_of(p) for p in photos.values()}
        with Image.open(board) as img:
            self.assertEqual(img.size, (900, 300))
            for i, pho in enumerate(order):
                self.assertTrue(near(img.convert("RGB").getpixel((150 + 300 * i, 150)),
                                     colours[pho]), i)

        # The board is filed among the patient's planches, with the photos it was made of.
        planches = self.call("session_create", {"params": {"patientId": pid,
                                                           "title": "Planches patient"}})
        [made] = self.call("ingest_import_files", {"paths": [board], "patientId": pid,
                                                   "sessionId": planches})
        self.call("photo_set_composition_sources", {"photoId": made["id"], "sources": order})
        self.call("planche_temp_discard", {"path": board})
        self.assertFalse(os.path.exists(board))
        self.assertEqual(self.call("session_planche_sources", {"sessionId": planches}),
                         {made["id"]: [{"id": p, "sessionId": sid} for p in order]})
        kinds = {s["id"]: s["kind"] for s in self.call("session_list_by_patient",
                                                       {"patientId": pid})}
        self.assertEqual(kinds, {sid: "session", planches: "planche"})
        [row] = self.call("photo_list_by_session", {"sessionId": planches})
        with Image.open(row["rawPath"]) as img:
            self.assertEqual(img.size, (900, 300))

    @staticmethod
    def colour_of(photo):
        with Image.open(photo["proxyPath"]) as img:
            return img.convert("RGB").getpixel((img.width // 2, img.height // 2))

    def test_b_camera_over_ftp_resumes_a_cut_upload(self):
        pid, sid = self.patient_session("Ftp")
        login = self.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        self.addCleanup(self.call, "ftp_stop_server")
        whole = write_jpeg(os.path.join(self.files, "ftp", "IMG_0001.JPG"), GREEN, (1600, 1200))
        # Noise-free pictures compress to little: pad the file so that the cut falls in its data.
        whole = whole[:-2] + os.urandom(200000) + whole[-2:]
        half = len(whole) // 2

        camera = ftplib.FTP()
        camera.connect("127.0.0.1", login["port"], timeout=10)
        camera.login(login["username"], login["password"])
        camera.voidcmd("TYPE I")
        data = camera.transfercmd("STOR IMG_0001.JPG")
        data.sendall(whole[:half])
        # The bytes come in under a private name of the upload folder.
        folder = login["uploadPath"]
        until(lambda: [n for n in os.listdir(folder) if os.path.getsize(os.path.join(folder, n)) == half],
              what="the first half")
        # The camera's link drops: both its connections are reset.
        for sock in (data, camera.sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        self.event("ftp:upload-failed", lambda p: p["filename"] == "IMG_0001.JPG")
        self.assertEqual(self.names(sid), [])

        # The same camera comes back, asks how much the server holds and sends the rest.
        camera = ftplib.FTP()
        camera.connect("127.0.0.1", login["port"], timeout=10)
        camera.login(login["username"], login["password"])
        camera.voidcmd("TYPE I")
        held = camera.size("IMG_0001.JPG")
        self.assertEqual(held, half)
        camera.storbinary("STOR IMG_0001.JPG", io.BytesIO(whole[held:]), rest=held)
        camera.quit()
        self.event("ftp:upload-start", lambda p: p == {"filename": "IMG_0001.JPG", "bytes": half})
        until(lambda: self.names(sid), what="the photo")
        [photo] = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual(photo["originalFilename"], "IMG_0001.JPG")
        self.assertEqual(read(photo["rawPath"]), whole)

    def test_c_push_to_the_practice_software(self):
        module = os.path.join(self.install.dir, "zelvio-vdds")
        with open(self.registry, "wb") as f:
            f.write(b"[PVS]\r\nNAME1=Cab-1\r\n\r\n[Cab-1]\r\nNAME=Cabinet\r\nMMOINFIMPORT=" +
                    module.encode() + b"\r\n")
        [practice] = self.call("vdds_push_targets", {"refresh": True})
        self.assertEqual((practice["name"], practice["hasImport"]), ("Cabinet", True))
        self.call("update_vdds_settings", {"settings": {"autoSend": False}})
        pid, sid = self.patient_session("Praxis")
        # The patient is the practice software's number 42.
        self.call("patient_set_external_link", {"patientId": pid, "externalId": "42",
                                                "externalSystem": practice["token"]})
        self.assertEqual(self.call("patient_find_by_external", {
            "externalId": "42", "externalSystem": practice["token"]})["id"], pid)
        photos = self.import_pictures(pid, sid, {"face.jpg": RED}, "push")
        photo = photos["face.jpg"]["id"]
        self.assertTrue(self.call("vdds_push_button", {"patientId": pid})["visible"])

        summary = self.call("vdds_push_send", {"photoIds": [photo]})
        self.assertEqual((summary["sent"], summary["failed"]), (1, 0))
        self.assertEqual([(r["target"], r["ok"]) for r in summary["results"]], [("Cabinet", True)])
        # What the practice software's import module received for patient 42.
        envoi = os.path.join(self.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds", "envoi")
        received = [json.loads(read(os.path.join(d, f))) for d, _, fs in os.walk(envoi)
                    for f in fs if f.endswith(".recu.json")]
        self.assertEqual([(r["pvs"], r["patid"], [i["mmoid"] for i in r["images"]])
                          for r in received],
                         [("Cab-1", "42", ["ZELVIO" + photo.encode().hex().upper()])])
        status = self.call("vdds_push_status", {"photoIds": [photo]})
        self.assertEqual([e["name"] for e in status[photo]], ["Cabinet"])

    def test_d_mail_with_three_photos(self):
        certs = Certificates()
        self.addCleanup(shutil.rmtree, certs.dir, True)
        server = MailServer(certs, "starttls")
        self.addCleanup(server.stop)
        write_email_settings(self.app, extraCaFile=certs.ca_file)
        account = self.call("smtp_config_create", {"input": {
            "name": "Cabinet", "host": "127.0.0.1", "port": server.port, "username": USER,
            "password": PASSWORD, "fromName": "Dr Dupont", "fromEmail": USER}})
        lab = self.call("lab_contact_create", {"input": {"name": "Labo Sud",
                                                         "email": "labo@example.net"}})
        pid, sid = self.patient_session("Mail")
        photos = self.import_pictures(pid, sid, {"a.jpg": RED, "b.jpg": GREEN, "c.jpg": BLUE},
                                      "mail")
        ids = [photos[n]["id"] for n in ("a.jpg", "b.jpg", "c.jpg")]
        prepared = self.call("prepare_email_photos", {"photoIds": ids})
        sent = self.call("smtp_send_email", {"input": {
            "configId": account["id"], "to": [lab["email"]], "subject": "Cas Mail",
            "bodyHtml": "<p>Bonjour, voici trois photos.</p>", "attachments": [dict(p, contentType="image/jpeg") for p in prepared]}})
        self.assertEqual((sent["success"], sent["error"]), (True, None))

        [mail] = server.messages
        self.assertEqual(mail["rcpt"], ["labo@example.net"])
        message = email.message_from_bytes(mail["data"], policy=email.policy.default)
        self.assertEqual(message["Subject"], "Cas Mail")
        attached = [(part.get_filename(), part.get_content_type(), part.get_content())
                    for part in message.iter_attachments()]
        self.assertEqual([(n, t) for n, t, _ in attached],
                         [("a.jpg", "image/jpeg"), ("b.jpg", "image/jpeg"), ("c.jpg", "image/jpeg")])
        for (_, _, data), colour in zip(attached, (RED, GREEN, BLUE)):
            with Image.open(io.BytesIO(data)) as img:
                self.assertTrue(near(img.convert("RGB").getpixel((10, 10)), colour))

    def test_e_look_matching_and_alignment(self):
        pid, sid = self.patient_session("Teinte")
        inbox = os.path.join(self.files, "look")
        pixels = scene(480, 320)
        save(os.path.join(inbox, "avant.jpg"), pixels)
        # The same view under a warmer light.
        save(os.path.join(inbox, "apres.jpg"), pixels, gains=(1.0, 0.93, 0.78))
        photos = {p["filename"]: p for p in self.call("ingest_import_files", {
            "paths": [inbox], "patientId": pid, "sessionId": sid})}
        before, after = photos["avant.jpg"]["id"], photos["apres.jpg"]["id"]

        [match] = self.call("look_match_compute", {"referenceId": before,
                                                   "targets": [{"photoId": after}]}, timeout=300)
        self.assertIsNone(match["erreur"])
        self.assertEqual(match["photoId"], after)
        self.assertLess(match["wb"][0], 4500)  # cooled towards the reference
        for path, value in (("wb", match["wb"]), ("tone", match["tone"])):
            self.call("photo_add_edit", {"photoId": after, "editType": "adjustment",
                                         "parameterPath": path, "parameterValue": json.dumps(value)})
        edits = [(e["parameterPath"], json.loads(e["parameterValue"]))
                 for e in self.call("photo_get_edits", {"photoId": after})]
        self.assertEqual(edits, [("wb", match["wb"]), ("tone", match["tone"])])

        aligned = self.call("comparison_align_images", {"beforeId": before, "afterId": after,
                                                        "method": "auto"})
        self.assertTrue(aligned["success"], aligned)
        with Image.open(aligned["alignedPath"]) as img:
            self.assertEqual(img.size, (480, 320))
        got = self.bridge.fetch("asset://localhost/" + urllib.parse.quote(aligned["alignedPath"],
                                                                          safe=""))
        self.assertEqual((got["status"], got["body"]), (200, read(aligned["alignedPath"])))

    def test_f_the_trash(self):
        pid, sid = self.patient_session("Corbeille")
        photos = self.import_pictures(pid, sid, {"garde.jpg": RED, "jetee.jpg": GREEN}, "trash")
        thrown = photos["jetee.jpg"]["id"]
        self.call("photo_delete", {"photoId": thrown})
        self.assertEqual(self.names(sid), ["garde.jpg"])
        [entry] = [e for e in self.call("trash_list") if e["id"] == thrown]
        self.assertEqual((entry["kind"], entry["label"], entry["sessionLabel"]),
                         ("photo", "jetee.jpg", "Bilan"))
        thumb = self.bridge.fetch("asset://localhost/" + urllib.parse.quote(entry["thumbPath"],
                                                                            safe=""))
        self.assertEqual(thumb["status"], 200)

        self.call("trash_restore", {"rootId": thrown})
        self.assertEqual(self.names(sid), ["garde.jpg", "jetee.jpg"])
        self.assertEqual([e for e in self.call("trash_list") if e["id"] == thrown], [])

        files = [p[k] for p in self.call("photo_list_by_session", {"sessionId": sid})
                 for k in ("rawPath", "proxyPath", "thumbPath")]
        self.assertTrue(all(os.path.isfile(f) for f in files))
        self.call("session_delete", {"sessionId": sid})
        [entry] = [e for e in self.call("trash_list") if e["id"] == sid]
        self.assertEqual((entry["kind"], entry["photoCount"]), ("session", 2))
        self.assertEqual(self.call("session_list_by_patient", {"patientId": pid}), [])
        self.call("trash_purge", {"rootId": sid})
        self.assertEqual([e for e in self.call("trash_list") if e["id"] == sid], [])
        self.assertEqual([f for f in files if os.path.exists(f)], [])

    def test_g_hot_folder(self):
        pid, sid = self.patient_session("Dossier")
        watch = os.path.join(self.files, "chaud")
        os.makedirs(watch)
        self.assertEqual(self.call("hotfolder_start", {"watchPath": watch, "sessionId": sid,
                                                       "patientId": pid}), {"watchPath": watch})
        self.addCleanup(self.call, "hotfolder_stop")
        self.event("hotfolder:started", lambda p: p == {"watchPath": watch})
        picture = write_jpeg(os.path.join(self.files, "camera", "DSC_0001.JPG"), BLUE)
        os.replace(os.path.join(self.files, "camera", "DSC_0001.JPG"),
                   os.path.join(watch, "DSC_0001.JPG"))
        self.event("hotfolder:file_complete", lambda p: p.get("filename") == "DSC_0001.JPG")
        [photo] = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual(photo["originalFilename"], "DSC_0001.JPG")
        self.assertEqual(read(photo["rawPath"]), picture)
        self.assertEqual(self.call("hotfolder_get_status")["watchPath"], watch)


class BetweenWorkstations(unittest.TestCase):
    """Two workstations of one practice paired with its server, and a workstation of another
    site that picks up a case by code through the relay."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-tasks-two-")
        cls.server = SenderStandIn(cls.root)
        cls.store = cls.server.enable_sync()
        cls.relay = Relay("pump", target=cls.server.port)
        cls.a = Workstation(cls.root, "a", cls.server, "a" * 32)
        cls.b = Workstation(cls.root, "b", cls.server, "b" * 32)
        cls.site = Site(cls.root, "ailleurs", env=QUIET_NETWORK)
        cls.pa = PageSession(cls.a.bridge, cls.root)

    @classmethod
    def tearDownClass(cls):
        for ws in (cls.a, cls.b, cls.site):
            ws.app.stop()
        cls.relay.close()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_two_workstations(self):
        a, b = self.a, self.b
        pid, sid = self.pa.patient_session("Durand", "Contrôle")
        photos = self.pa.import_pictures(pid, sid, {"sourire.jpg": RED, "profil.jpg": BLUE},
                                         "two")
        self.pa.call("photo_set_rating", {"photoId": photos["profil.jpg"]["id"], "rating": 4})
        self.assertEqual(a.sync()["error"], None)
        self.assertEqual(b.sync()["error"], None)

        pb = PageSession(b.bridge, self.root)
        self.assertIn(pid, [p["id"] for p in pb.call("patient_list", {"search": "Durand"})])
        [session] = pb.call("session_list_by_patient", {"patientId": pid})
        self.assertEqual((session["id"], session["title"]), (sid, "Contrôle"))
        seen = {p["originalFilename"]: p for p in pb.call("photo_list_by_session",
                                                          {"sessionId": sid})}
        self.assertEqual(sorted(seen), ["profil.jpg", "sourire.jpg"])
        self.assertEqual(seen["profil.jpg"]["rating"], 4)
        # The originals themselves came across.
        for photo in seen.values():
            self.assertEqual(read(photo["rawPath"]), read(self.original(a, photo["id"])))

        # B renames the session; A sees the new title after its next sync.
        pb.call("session_update_title", {"sessionId": sid, "title": "Contrôle 6 mois"})
        b.sync()
        a.sync()
        [session] = self.pa.call("session_list_by_patient", {"patientId": pid})
        self.assertEqual(session["title"], "Contrôle 6 mois")

    @staticmethod
    def original(ws, photo):
        [p] = ws.call("photo_get_by_ids", {"photoIds": [photo]})
        return p["rawPath"]

    def test_b_case_sent_by_code(self):
        pid, sid = self.pa.patient_session("Envoi")
        photos = self.pa.import_pictures(pid, sid, {"e1.jpg": RED, "e2.jpg": GREEN}, "envoi")
        ids = sorted(p["id"] for p in photos.values())
        case = self.pa.call("clinical_case_create", {"params": {
            "title": "Cas Envoi", "specialtyId": "ortho", "photoIds": ids}})
        # The practice server keeps the case and gives its secret and check value.
        self.server.answers["POST /envois"] = lambda handler, body: (201, "application/json", json.dumps({
            "id": "e-1", "secret": SECRET, "controle": check_value(SECRET, self.server.fingerprint),
            "expireLe": "2030-01-01", "photos": len(ids), "poids": 1, "avertissements": []}))
        sent = self.pa.call("envoi_creer_code", {
            "practitionerId": "prat-1", "serveurs": [{"id": "recv-1", "envoiAlias": "ABCDE"}],
            "caseId": case, "titre": "Cas Envoi", "garderIdentite": False, "jours": 7})
        self.assertEqual(sent["photos"], 2)
        code = sent["code"]

        # Read out over the phone, typed on the other site's workstation.
        typed = code.lower().replace("-", " ")
        self.assertEqual(self.site.call("envoi_lire_code", {"code": typed}), "ABCDE")
        originals = {}
        for p in ids:
            data = read(self.original(self.a, p))
            originals[b3sum(data)] = data
        self.server.serve(case, originals)
        self.server.end_status = 200
        got = self.site.call("envoi_retirer", {"code": typed, "relayUrl": self.relay.url},
                             timeout=180)
        self.assertEqual((got["casId"], got["photos"], got["dejaPresent"]), (case, 2, False))
        received = self.site.call("clinical_case_get", {"caseId": case})
        self.assertEqual(len(received["photoIds"]), 2)
        files = {b3sum(read(p["rawPath"])) for p in self.site.call(
            "photo_get_by_ids", {"photoIds": received["photoIds"]})}
        self.assertEqual(files, set(originals))


if __name__ == "__main__":
    unittest.main()
