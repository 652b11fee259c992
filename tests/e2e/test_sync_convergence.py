"""Two workstations of one practice (each its own program, catalogue and machine id) and one
practice server that ignores what is not newer, round by round: after each round settles (each
side synced twice) both catalogues hold the same replicated content, every user's last edit,
and nothing hidden in the trash under a live patient, session or photo. A third workstation
joins at the end and keeps the practice's customised built-in rows."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation

# Columns that describe one workstation's copy of a row, and updated_at, which a record opened
# or a file received moves on one side only.
LOCAL = {
    "photos": {"sync_status", "current_sequence", "last_edited_at", "raw_path", "proxy_path",
               "thumb_path", "cached_thumbnail_path", "sha256_proxy", "proxy_generation"},
    "patients": {"sync_status", "open_count", "last_opened_at", "last_specialty_id", "is_demo",
                 "profil_picture"},
    "sessions": {"sync_status"}, "export_settings": {"sync_status"},
    "cabinet_settings": {"sync_status"}, "custom_labels": {"sync_status", "usage_count"},
    "smtp_configs": {"is_verified", "password"}, "export_recipes": {"watermark_image_path"},
}
TABLES = ["specialities", "classes", "custom_labels", "shooting_scenarios",
          "shooting_scenario_steps", "export_templates", "lab_contacts", "export_recipes",
          "smtp_configs", "export_settings", "cabinet_settings", "patients", "sessions", "photos",
          "clinical_cases", "photo_edit_events"]

# Rows trashed with a root that is live: no list shows them.
HIDDEN = " UNION ALL ".join(
    "SELECT '%s', id FROM %s WHERE deleted_at IS NOT NULL AND deleted_root IS NOT NULL AND "
    "deleted_root <> id AND (deleted_root IN (SELECT id FROM patients WHERE deleted_at IS NULL) "
    "OR deleted_root IN (SELECT id FROM sessions WHERE deleted_at IS NULL) OR deleted_root IN "
    "(SELECT id FROM photos WHERE deleted_at IS NULL))" % (t, t)
    for t in ("patients", "sessions", "photos"))


def replicated(ws):
    """Every replicated row, as the other workstations get it."""
    out = {}
    for table in TABLES:
        columns = [c for (c,) in ws.sql("SELECT name FROM pragma_table_info(?)", (table,))
                   if c not in LOCAL.get(table, set()) and c != "updated_at"]
        where = " WHERE COALESCE(is_builtin, 0) = 0" if "is_builtin" in columns and table in (
            "export_recipes", "export_templates") else ""
        out[table] = ws.sql("SELECT %s FROM %s%s ORDER BY id" % (", ".join(columns), table, where))
    return out


def next_second():
    """Waits into a later second than every write made so far."""
    time.sleep(1.05)


class Practice(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-converge-")
        cls.server = PracticeServer(cls.root)
        cls.store = cls.server.enable_sync()
        cls.a = Workstation(cls.root, "a", cls.server, "a" * 32)
        cls.b = Workstation(cls.root, "b", cls.server, "b" * 32)
        cls.joined = None

    @classmethod
    def tearDownClass(cls):
        for ws in (cls.a, cls.b, cls.joined):
            if ws:
                ws.app.stop()
        cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def settle(self, *stations):
        stations = stations or (self.a, self.b)
        for _ in range(2):
            for ws in stations:
                report = ws.sync()
                self.assertEqual((report["error"], report["rowsPending"]), (None, 0))

    def check(self, round_name, expectations, stations=None):
        """Same replicated content everywhere, each expectation on each side, nothing hidden."""
        stations = stations or (self.a, self.b)
        first = replicated(stations[0])
        for ws in stations[1:]:
            other = replicated(ws)
            for table in TABLES:
                self.assertEqual(other[table], first[table],
                                 "%s: %s differs on %s" % (round_name, table, ws.catalog))
        for ws in stations:
            for what, statement, params, expected in expectations:
                self.assertEqual(ws.sql(statement, params), expected,
                                 "%s: %s (%s)" % (round_name, what, ws.catalog))
            self.assertEqual(ws.sql(HIDDEN), [], round_name + ": rows hidden under a live root")

    def import_photos(self, ws, pid, sid):
        inbox = os.path.join(self.root, "inbox")
        os.makedirs(inbox)
        for name, colour in (("sourire.jpg", "red"), ("profil.jpg", "blue")):
            subprocess.run(["/usr/bin/convert", "-size", "300x200", "gradient:%s-white" % colour,
                            "-quality", "85", os.path.join(inbox, name)], check=True)
        ws.call("ingest_import_files", {"paths": [os.path.join(inbox, n) for n in
                                                  ("sourire.jpg", "profil.jpg")],
                                        "patientId": pid, "sessionId": sid})
        while ws.bridge.events.get(timeout=60)["event"] != "ingest:import_complete":
            pass
        shutil.rmtree(inbox)
        return [i for (i,) in ws.sql("SELECT id FROM photos WHERE session_id = ? ORDER BY "
                                     "original_filename DESC", (sid,))]

    def test_rounds(self):
        a, b = self.a, self.b
        nom = "SELECT nom FROM patients WHERE id = ?"
        title = "SELECT title FROM sessions WHERE id = ?"
        marks = "SELECT rating, color_label FROM photos WHERE id = ?"
        live = "SELECT deleted_at IS NULL FROM %s WHERE id = ?"

        # Creations on both sides are pulled by the other.
        p = a.call("patient_create", {"params": {"nom": "Durand", "prenom": "Élodie"}})
        s1 = a.call("session_create", {"params": {"patientId": p, "title": "Bilan"}})
        s2 = a.call("session_create", {"params": {"patientId": p, "title": "Contrôle"}})
        q = b.call("patient_create", {"params": {"nom": "Bernard", "prenom": "Luc"}})
        t = b.call("session_create", {"params": {"patientId": q, "title": "Urgence"}})
        self.settle()
        self.check("créations", [("patients", "SELECT COUNT(*) FROM patients", (), [(2,)]),
                                 ("séances", "SELECT COUNT(*) FROM sessions", (), [(3,)])])

        # B imports two photos and pushes, then rates one and labels the other before A has
        # received the files; renames, a title and a date on one side each; B trashes and purges
        # a session of its own.
        ph1, ph2 = self.import_photos(b, p, s1)
        b.sync()
        next_second()
        b.call("photo_set_rating", {"photoId": ph1, "rating": 5})
        b.call("photo_set_color_label", {"photoId": ph2, "colorLabel": "green"})
        b.call("patient_update", {"params": {"id": q, "nom": "Bernard-Roux"}})
        a.call("session_update_title", {"sessionId": s2, "title": "Contrôle à 6 mois"})
        a.sql("UPDATE sessions SET captured_at = '2025-03-04 09:30:00' WHERE id = ?", (s1,))
        b.call("session_delete", {"sessionId": t})
        b.call("trash_purge", {"rootId": t})
        self.settle()
        self.assertEqual(a.sql("SELECT COUNT(*) FROM photos WHERE raw_path IS NOT NULL"), [(2,)])
        self.check("marques et fichiers reçus", [
            ("note et couleur de B", marks, (ph1,), [(5, "none")]),
            ("couleur de B", marks, (ph2,), [(0, "green")]),
            ("nom de B", nom, (q,), [("Bernard-Roux",)]),
            ("titre de A", title, (s2,), [("Contrôle à 6 mois",)]),
            ("date de A", "SELECT captured_at FROM sessions WHERE id = ?", (s1,),
             [("2025-03-04 09:30:00",)]),
            ("séance purgée", "SELECT COUNT(*) FROM sessions WHERE id = ?", (t,), [(0,)])])

        # A opens a record it pulled (Q) and one it pushed (P), each a second after B renamed it
        # and pushed; an echo: A pushes nothing it did not change.
        b.call("patient_update", {"params": {"id": q, "nom": "Bernard-Roux-2"}})
        b.call("patient_update", {"params": {"id": p, "nom": "Durand-Pons"}})
        b.sync()
        next_second()
        a.call("patient_increment_open", {"patientId": q})
        a.call("patient_increment_open", {"patientId": p})
        self.server.requests.clear()
        self.settle()
        pushed = [r["table_name"] for req in self.server.logged("POST /sync/push")
                  for r in json.loads(req["body"])["rows"]]
        self.assertNotIn("patients", pushed)
        self.check("fiches ouvertes", [("nom de Q par B", nom, (q,), [("Bernard-Roux-2",)]),
                                       ("nom de P par B", nom, (p,), [("Durand-Pons",)])])

        # Two renames on one side within one second, a sync between: the second is still the
        # last edit everywhere (the server keeps only what is newer than the row it holds).
        time.sleep(1.0 - time.time() % 1.0)
        b.call("patient_update", {"params": {"id": p, "nom": "Durand"}})
        b.sync()
        b.call("patient_update", {"params": {"id": p, "nom": "Durand-Pons-3"}})
        self.settle()
        self.check("deux fois dans la seconde", [("nom de P par B", nom, (p,), [("Durand-Pons-3",)])])

        # The same second on both sides: every workstation ends with what the server kept (the
        # first to arrive). One second apart, the later edit pushed first: the later one wins.
        same = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
        a.sql("UPDATE photos SET rating = 2, updated_at = ? WHERE id = ?", (same, ph1))
        b.sql("UPDATE photos SET rating = 3, updated_at = ? WHERE id = ?", (same, ph1))
        b.call("session_update_title", {"sessionId": s1, "title": "Bilan initial"})
        next_second()
        a.call("session_update_title", {"sessionId": s1, "title": "Bilan complet"})
        a.sync()
        self.settle(b, a)
        self.check("même seconde, ordre inverse", [
            ("la première arrivée au serveur", marks, (ph1,), [(2, "none")]),
            ("la plus récente", title, (s1,), [("Bilan complet",)])])

        # A trashes P with its sessions and photos; B, which has not seen it, renames P later:
        # the trashing and the rename are kept, merged column by column. Restoring P on B
        # brings it back, renamed, with everything trashed with it.
        a.call("patient_delete", {"patientId": p})
        next_second()
        next_second()
        b.call("patient_update", {"params": {"id": p, "prenom": "Élodie-Anne"}})
        self.settle()
        prenom = "SELECT prenom FROM patients WHERE id = ?"
        self.check("suppression contre modification", [
            ("patient toujours à la corbeille", live % "patients", (p,), [(0,)]),
            ("prénom de B gardé", prenom, (p,), [("Élodie-Anne",)]),
            ("séances à la corbeille avec lui", "SELECT COUNT(*) FROM sessions WHERE patient_id = ? "
             "AND deleted_at IS NULL", (p,), [(0,)])])
        self.assertEqual([e["id"] for e in b.call("trash_list")], [p])
        b.call("trash_restore", {"rootId": p})
        self.settle()
        self.check("restauration", [
            ("patient de retour", live % "patients", (p,), [(1,)]),
            ("prénom de B gardé", prenom, (p,), [("Élodie-Anne",)]),
            ("séances de retour", "SELECT COUNT(*) FROM sessions WHERE patient_id = ? AND "
             "deleted_at IS NULL", (p,), [(2,)]),
            ("photos de retour", "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL", (),
             [(2,)])])
        self.assertEqual(len(a.call("session_list_by_patient", {"patientId": p})), 2)
        self.assertEqual(a.call("trash_list"), [])

        # A customises built-in rows; a workstation whose catalogue is made afterwards joins.
        a.call("specialty_rename", {"params": {"id": "ortho", "label": "Orthodontie adulte"}})
        a.call("custom_label_update", {"id": "lbl_portrait_face", "labelText": "Face souriante"})
        a.call("scenario_update", {"params": {"id": "scn_ortho_abo", "name": "Bilan ABO cabinet"}})
        a.call("class_rename", {"id": "cls_classe_1", "label": "Classe I cabinet"})
        self.settle()
        next_second()
        type(self).joined = c = Workstation(self.root, "c", self.server, "c" * 32)
        self.settle(a, b, c)
        self.check("poste rejoignant", [
            ("spécialité", "SELECT label FROM specialities WHERE id = 'ortho'", (),
             [("Orthodontie adulte",)]),
            ("libellé", "SELECT label_text FROM custom_labels WHERE id = 'lbl_portrait_face'", (),
             [("Face souriante",)]),
            ("scénario", "SELECT name FROM shooting_scenarios WHERE id = 'scn_ortho_abo'", (),
             [("Bilan ABO cabinet",)]),
            ("classe", "SELECT label FROM classes WHERE id = 'cls_classe_1'", (),
             [("Classe I cabinet",)])], stations=(a, b, c))


if __name__ == "__main__":
    unittest.main()
