"""Patients, name matching, profile pictures and the home search, through the real program."""
import os
import unittest

from zelvio_client import CatalogTestCase

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01"


class PatientsTest(CatalogTestCase):
    def create(self, nom, prenom, **extra):
        return self.call("patient_create", {"params": {"nom": nom, "prenom": prenom, **extra}})

    def test_create_update_list_get_and_delete(self):
        pid = self.create("Lemoine", "Inès", dateNaissance="1990-02-03", email="i@l.fr")
        self.assertEqual(len(pid), 36)
        self.assertEqual(self.call("patient_update", {"params": {"id": pid, "nom": "Lemoine-Roy"}}),
                         None)
        record = self.call("patient_get", {"id": pid})
        self.assertEqual(list(record), sorted(record))
        self.assertEqual((record["nom"], record["prenom"], record["email"], record["externalSystem"]),
                         ("Lemoine-Roy", "Inès", "i@l.fr", "manual"))
        self.assertIsNone(record["profilPicturePath"])

        listed = self.call("patient_list", {"search": "moine-r"})
        self.assertEqual([p["id"] for p in listed], [pid])
        self.assertNotIn("notes", listed[0])
        self.assertEqual(self.call("patient_delete", {"patientId": pid}), None)
        self.assertEqual(self.call("patient_list", {"search": "moine-r"}), [])
        self.assertIsNotNone(self.call("patient_get", {"id": pid}))
        self.app.wait_log("Patient mis en corbeille: " + pid)

    def test_paging_follows_names(self):
        ids = [self.create("Paging", n) for n in ("Anna", "Bea", "Cleo", "Dora")]
        page = self.call("patient_list", {"search": "Paging", "limit": 2, "offset": 2})
        self.assertEqual([p["id"] for p in page], ids[2:])

    def test_arguments_and_hostile_ids_are_refused(self):
        self.assertEqual(self.error("patient_create", {"params": {"prenom": "A"}}),
                         "invalid args `params` for command `patient_create`: missing field `nom`")
        self.assertEqual(self.error("patient_list", {"limit": 1.5}),
                         "invalid args `limit` for command `patient_list`: "
                         "invalid type: floating point `1.5`, expected i32")
        for hostile in ("../escape", "a/b", "..", "C:\\x"):
            for cmd, args in (
                    ("patient_create", {"params": {"id": hostile, "nom": "X", "prenom": "Y"}}),
                    ("patient_ensure_exists", {"params": {"id": hostile, "nom": "X", "prenom": "Y"}})):
                self.assertTrue(self.error(cmd, args).startswith("Identifiant de patient invalide"))
        self.assertEqual(self.sql("SELECT COUNT(*) FROM patients WHERE nom = 'X'"), [(0,)])

    def test_external_link_is_found_whatever_the_case_typed(self):
        pid = self.call("patient_ensure_exists", {"params": {
            "id": "pvs-1001", "nom": "Arnaud", "prenom": "Jules",
            "externalId": "1001", "externalSystem": " VDDS "}})
        self.assertEqual(pid, "pvs-1001")
        found = self.call("patient_find_by_external", {"externalId": " 1001", "externalSystem": "Vdds"})
        self.assertEqual(found["id"], pid)
        other = self.create("Arnaud", "Léon")
        self.assertEqual(
            self.error("patient_set_external_link",
                       {"patientId": other, "externalId": "1001", "externalSystem": "VDDS"}),
            "Le dossier 1001 est déjà relié à une autre fiche Zelvio")
        self.assertIsNone(self.call("patient_set_external_link", {"patientId": pid}))
        self.assertIsNone(self.call("patient_find_by_external",
                                    {"externalId": "1001", "externalSystem": "vdds"}))
        self.assertNotIn(": relié à vdds/1001", self.app.log_text())

    def test_name_matching(self):
        pids = {
            "same": self.create("Tessier", "Marc", dateNaissance="1980-05-12"),
            "nodate": self.create("TESSIER", "marc"),
            "onename": self.create("Tessier", "Pierre", dateNaissance="1980-05-12T10:00:00"),
            "otherdate": self.create("Tessiér", "Marc", dateNaissance="1975-01-01"),
            "stranger": self.create("Durand", "Jacques", dateNaissance="1980-05-12"),
            "demo": self.create("Tessier", "Marc", dateNaissance="1980-05-12", isDemo=True),
        }
        names = {v: k for k, v in pids.items()}

        def match(**args):
            return [names[c["id"]] for c in self.call("patient_search_by_name", args)
                    if c["id"] in names]

        cases = [
            ({"nom": "Tessier", "prenom": "Marc", "dateNaissance": "1980-05-12", "candidates": True},
             ["same", "nodate", "onename", "otherdate"]),
            ({"nom": "tessier", "prenom": "MARC", "dateNaissance": "1980-05-12"},
             sorted(["same", "demo"], key=lambda k: pids[k])),
            ({"nom": "Tessier", "prenom": "Marc"}, sorted(["same", "nodate", "otherdate", "demo"],
                                                         key=lambda k: pids[k])),
            ({"nom": "Tessier", "prenom": "Marc", "dateNaissance": "12/05/1980"}, []),
            ({"nom": " - ", "prenom": "", "candidates": True}, []),
        ]
        for args, expected in cases:
            self.assertEqual(match(**args), expected, args)
        first = self.call("patient_search_by_name", {"nom": "Tessier", "prenom": "Marc",
                                                     "dateNaissance": "1980-05-12"})[0]
        self.assertEqual(list(first), ["id", "nom", "prenom", "dateNaissance", "email", "telephone",
                                       "externalId", "externalSystem", "syncStatus", "createdAt",
                                       "updatedAt", "sameNames", "dateRelation", "sessionCount",
                                       "photoCount"])
        self.assertEqual((first["sameNames"], first["dateRelation"]), (True, "same"))

    def test_profile_picture_save_and_removal(self):
        pid = self.create("Picard", "Zoé")
        folder = os.path.join(self.catalog, "media", "patients", pid, "profil")
        self.assertEqual(self.call("patient_save_profile_picture",
                                   {"patientId": pid, "imageData": list(JPEG), "extension": "jpg"}),
                         "profile.jpg")
        self.assertEqual(self.call("patient_save_profile_picture",
                                   {"patientId": pid, "imageData": list(PNG), "extension": "png"}),
                         "profile.png")
        self.assertEqual(os.listdir(folder), ["profile.png"])
        record = self.call("patient_get", {"id": pid})
        self.assertEqual(record["profilPicturePath"], os.path.join(folder, "profile.png"))
        self.assertIsInstance(record["profilVersion"], int)

        refused = [
            ({"patientId": pid, "imageData": list(b"<html><script>x</script></html>"),
              "extension": "html"}, "Format d'image de profil non pris en charge"),
            ({"patientId": pid, "imageData": list(b"<html></html>"), "extension": "png"},
             "Image de profil invalide"),
            ({"patientId": "../../..", "imageData": list(PNG), "extension": "png"},
             "Identifiant de patient invalide"),
            ({"patientId": "inconnu", "imageData": list(PNG), "extension": "png"},
             "Patient introuvable"),
        ]
        for args, start in refused:
            self.assertTrue(self.error("patient_save_profile_picture", args).startswith(start), args)
        self.assertEqual(self.error("patient_save_profile_picture",
                                    {"patientId": pid, "imageData": [256], "extension": "png"}),
                         "invalid args `imageData` for command `patient_save_profile_picture`: "
                         "invalid value: integer `256`, expected u8")
        self.assertEqual(os.listdir(folder), ["profile.png"])
        self.assertFalse(os.path.exists(os.path.join(self.catalog, "media", "patients", "inconnu")))

        self.assertIsNone(self.call("patient_remove_profile_picture", {"patientId": pid}))
        record = self.call("patient_get", {"id": pid})
        self.assertIsNone(record["profilPicture"])
        self.assertEqual(os.listdir(folder), ["profile.png"])

    def test_home_search_kinds_and_paging(self):
        pid = self.create("Tavernel", "Aurèle")
        other = self.create("Baudry", "Éloïse")
        rows = [("hs-%02d" % i, pid if i % 2 else other, "Contrôle %d" % i,
                 "2024-01-%02d 10:00:00" % (i + 1)) for i in range(6)]
        for sid, patient, title, at in rows:
            self.sql("INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, "
                     "captured_at) VALUES (?, ?, ?, 'ortho', ?, ?)", (sid, patient, title, at, at))
        self.sql("INSERT INTO sessions (id, patient_id, title) VALUES ('hs-none', ?, 'Sans')", (pid,))
        self.sql("INSERT INTO shooting_scenarios (id, name) VALUES ('sc-e2e', 'Bilan complet')")
        self.sql("INSERT INTO shooting_scenario_steps (id, scenario_id, name) "
                 "VALUES ('st-e2e', 'sc-e2e', 'Face')")
        self.sql("INSERT INTO photos (id, session_id, scenario_step_id) VALUES "
                 "('ph-e2e', 'hs-none', 'st-e2e')")

        def search(query, **args):
            return self.call("home_search", {"query": query, **args})

        everything = search("")
        self.assertEqual(list(everything), ["cases", "scenarios", "sessions"])
        self.assertEqual(everything["sessions"], {"items": [], "total": 0})

        mine = ["hs-05", "hs-03", "hs-01"]
        for query in ("tavernel aurele", "aurele tavernel", "AURÈLE", "avern"):
            found = search(query, kind="sessions")
            self.assertEqual(list(found), ["sessions"])
            self.assertEqual([s["id"] for s in found["sessions"]["items"]], mine, query)
        self.assertEqual(search("eloise")["sessions"]["total"], 3)
        page = search("aurele", kind="sessions", limit=0, offset=1)["sessions"]
        self.assertEqual(([s["id"] for s in page["items"]], page["total"]), (["hs-03"], 3))
        self.assertEqual(search("aurele", kind="sessions", offset=9)["sessions"],
                         {"items": [], "total": 3})
        self.assertEqual(search("", specialtyId="ortho", kind="sessions")["sessions"]["total"], 6)

        self.sql("INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES "
                 "('case_e2e', 'Béance antérieure', 'ortho', '[]')")
        cases = search("BEANCE", kind="cases")["cases"]
        self.assertEqual([c["id"] for c in cases["items"]], ["case_e2e"])
        self.assertEqual(search("tavernel", kind="cases")["cases"]["total"], 0)

        scenario = search("bilan tavernel", kind="scenarios")["scenarios"]
        self.assertEqual(scenario["total"], 1)
        self.assertEqual((scenario["items"][0]["entryId"], scenario["items"][0]["kind"]),
                         ("hs-none:sc-e2e", "scenario"))

        self.assertEqual(self.error("home_search", {"query": "", "kind": "Sessions"}),
                         "Type de recherche inconnu : Sessions")
        self.assertEqual(self.error("home_search", {"query": "x", "offset": -1}),
                         "invalid args `offset` for command `home_search`: "
                         "invalid value: integer `-1`, expected u64")


if __name__ == "__main__":
    unittest.main()
