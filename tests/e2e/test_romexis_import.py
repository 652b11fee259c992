"""POST /romexis/import through the real program: X-rays filed into the linked patient's
session of the day, presence judged by content, the refusals, and paths outside the inbox."""
import json
import os
import shutil
import tempfile
import unittest

from PIL import Image

from loopback_client import read_bridge_info, request
from zelvio_client import CatalogTestCase, catalog_sql

EVENT = "romexis:imported"


class Romexis(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.info = read_bridge_info(cls.app)
        cls.inbox = os.path.join(cls.app.env["XDG_DATA_HOME"], "fr.zelvio.desktop",
                                 "romexis-inbox")
        os.makedirs(cls.inbox, exist_ok=True)

    def patient(self, nom, system, number, born=None):
        pid = self.call("patient_create", {"params": {"nom": nom, "prenom": "X"}})
        self.sql("UPDATE patients SET external_system = ?, external_id = ?, date_naissance = ? "
                 "WHERE id = ?", (system, number, born, pid))
        return pid

    def xray(self, name, shade):
        path = os.path.join(self.inbox, name)
        Image.new("RGB", (320, 240), (shade, shade, shade)).save(path, quality=90)
        return path

    def post(self, body):
        status, _, data = request(self.info, "POST", "/romexis/import", body)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    def test_import_then_already_then_a_reused_name(self):
        pid = self.patient("Radio", "vdds-praxis", "501")
        files = [self.xray("romexis-%d.jpg" % i, 40 * i) for i in (1, 2, 3)]
        out = self.post({"files": files, "ext_id": " 501 ", "romexis_id": "r9", "birth": "19800215"})
        self.assertEqual((out["status"], out["imported"], out["already"], out["patient_id"],
                          out["message"]), ("imported", 3, 0, pid, ""))
        self.assertEqual([os.path.exists(f) for f in files], [False] * 3)
        [(title, speciality)] = self.sql("SELECT title, specialty_id FROM sessions WHERE id = ?",
                                         (out["session_id"],))
        self.assertEqual(title, "Radios Romexis")
        self.assertEqual(self.sql("SELECT label FROM specialities WHERE id = ?", (speciality,)),
                         [("Radios",)])
        event = self.bridge.wait_event(EVENT, timeout=60, pred=lambda p: p["imported"] == 3)
        self.assertEqual(event["patientLabel"], "Radio X")
        self.app.wait_log('[Romexis] imported : 3 importée(s), 0 déjà présente(s), patient '
                          'Some("%s") (rid fourni)' % pid, timeout=60)

        files = [self.xray("romexis-%d.jpg" % i, 40 * i) for i in (1, 2, 3)]
        out = self.post({"files": files, "ext_id": "501"})
        self.assertEqual((out["status"], out["imported"], out["already"], out["session_id"]),
                         ("already", 0, 3, None))
        self.assertEqual([os.path.exists(f) for f in files], [False] * 3)

        reused = self.xray("romexis-1.jpg", 250)
        out = self.post({"files": [reused], "ext_id": "501"})
        self.assertEqual((out["status"], out["imported"], out["already"]), ("imported", 1, 0))
        self.assertEqual(len(self.sql("SELECT id FROM sessions WHERE patient_id = ?", (pid,))), 1)

    def test_refusals_leave_the_files(self):
        self.patient("Double", "vdds", "777")
        self.patient("Double", "logos", "777")
        self.patient("Manuel", "manual", "777")
        self.patient("Né", "julie", "888", born="1980-02-16T00:00:00")
        kept = self.xray("romexis-keep.jpg", 10)
        cases = [
            ("777", "", "ambiguous", "2 patients portent ce numéro : radio non rangée."),
            ("  ", "", "unmatched", None),
            ("999", "", "unmatched", None),
            ("888", "19800215", "birth_mismatch",
             "Le numéro correspond à un patient, mais pas la date de naissance : radio non rangée."),
        ]
        for ext, birth, status, message in cases:
            with self.subTest(ext=ext, birth=birth):
                out = self.post({"files": [kept], "ext_id": ext, "birth": birth})
                self.assertEqual((out["status"], out["imported"], out["already"], out["patient_id"],
                                  out["session_id"]), (status, 0, 0, None, None))
                if message:
                    self.assertEqual(out["message"], message)
                self.assertTrue(os.path.exists(kept))
        out = self.post([[kept], "888", "", "15/02/1980"])  # the array form; a birth not read
        self.assertEqual(out["status"], "imported")

    def test_paths_outside_the_inbox_are_never_taken(self):
        self.patient("Dehors", "vdds", "321")
        outside = tempfile.mkdtemp(prefix="zv-romexis-out-")
        self.addCleanup(shutil.rmtree, outside, True)
        stray = os.path.join(outside, "romexis-stray.jpg")
        Image.new("RGB", (64, 64), (1, 2, 3)).save(stray)
        link = os.path.join(self.inbox, "romexis-link.jpg")
        os.symlink(stray, link)
        self.addCleanup(os.unlink, link)
        folder = os.path.join(self.inbox, "romexis-folder")
        os.makedirs(folder, exist_ok=True)
        for files in ([stray], [link], [folder], [self.inbox + "/../" + os.path.basename(stray)],
                      [os.path.join(self.inbox, "missing.jpg")]):
            with self.subTest(files=files):
                out = self.post({"files": files, "ext_id": "321"})
                self.assertEqual((out["status"], out["message"]),
                                 ("error", "aucun fichier reçu de Romexis"))
        self.assertTrue(os.path.exists(stray))
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photos WHERE original_filename = "
                                  "'romexis-stray.jpg'"), [(0,)])


if __name__ == "__main__":
    unittest.main()
