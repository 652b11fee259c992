"""Sessions, specialities, classes, clinical cases and evolution data, through the real program."""
import os
import unittest

from zelvio_client import CatalogTestCase

HYPHENATED = "case_0f8e6b9a-3c2d-4e1f-9a8b-7c6d5e4f3a2b"


class SessionsAndCasesTest(CatalogTestCase):
    app_env = {"ZELVIO_HEADLESS_OPEN": "1"}

    def patient(self, nom):
        return self.call("patient_create", {"params": {"nom": nom, "prenom": "Test"}})

    def session(self, pid, **extra):
        return self.call("session_create", {"params": {"patientId": pid, **extra}})

    def test_sessions_with_classes_specialities_favourites_and_titles(self):
        pid = self.patient("Sessions")
        sid = self.session(pid, title="Bilan", specialtyId="ortho",
                           classIds=[" cls_classe_2 ", "cls_classe_2", "", "cls_agenesies"])
        self.assertEqual(len(sid), 36)
        self.assertTrue(os.path.isdir(os.path.join(
            self.catalog, "media", "patients", pid, "sessions", sid, "thumbs")))
        self.assertEqual(self.call("patient_get", {"id": pid})["lastSpecialtyId"], "ortho")
        self.assertEqual(self.call("session_get_classes", {"sessionId": sid}),
                         ["cls_classe_2", "cls_agenesies"])

        [entry] = self.call("session_list_by_patient", {"patientId": pid})
        self.assertEqual(list(entry), sorted(entry))
        self.assertEqual((entry["status"], entry["isFavorite"], entry["kind"], entry["photosCount"]),
                         ("draft", False, "session", 0))
        self.assertEqual(entry["classIds"], ["cls_classe_2", "cls_agenesies"])

        self.assertIsNone(self.call("session_toggle_favorite", {"sessionId": sid, "isFavorite": True}))
        self.assertIsNone(self.call("session_complete", {"sessionId": sid}))
        record = self.call("session_update_title", {"sessionId": sid, "title": "Planches patient"})
        self.assertEqual((record["title"], record["status"], record["syncStatus"]),
                         ("Planches patient", "completed", "pending"))
        [entry] = self.call("session_list_by_patient", {"patientId": pid})
        self.assertEqual((entry["isFavorite"], entry["kind"]), (True, "planche"))
        self.assertIsNotNone(entry["favoritedAt"])

        self.assertIsNone(self.call("session_set_classes",
                                    {"sessionId": sid, "classIds": ["cls_classe_3"]}))
        classes = {c["id"]: c for c in self.call("class_list")}
        self.assertEqual(classes["cls_classe_3"]["sessionCount"], 1)
        self.assertEqual(self.error("session_set_classes", {"sessionId": "nope", "classIds": []}),
                         "Séance introuvable")

        self.assertIsNone(self.call("session_set_specialty",
                                    {"params": {"sessionId": sid, "specialtyId": "endo"}}))
        listed = self.call("list_sessions_by_specialty", {"specialtyId": "endo"})
        self.assertEqual([s["id"] for s in listed], [sid])
        self.assertEqual(listed[0]["patientNom"], "Sessions")
        self.assertIsNone(self.call("session_set_specialty", {"params": [sid, None]}))
        self.assertEqual(self.call("list_sessions_by_specialty", {"specialtyId": "endo"}), [])

        self.assertIsNone(self.call("session_reveal_folder", {"sessionId": sid}))
        self.assertIsNone(self.call("session_delete", {"sessionId": sid}))
        self.assertEqual(self.call("session_list_by_patient", {"patientId": pid}), [])
        self.assertIn("Séance mise en corbeille: " + sid, self.app.log_text())

    def test_session_arguments_and_hostile_ids(self):
        self.assertEqual(self.error("session_create", {"params": {"title": "x"}}),
                         "invalid args `params` for command `session_create`: "
                         "missing field `patientId`")
        self.assertEqual(self.error("session_create", {"params": {"patientId": "p", "classIds": [3]}}),
                         "invalid args `params` for command `session_create`: "
                         "invalid type: integer `3`, expected a string")
        self.assertEqual(self.error("session_toggle_favorite", {"sessionId": "s"}),
                         "invalid args `isFavorite` for command `session_toggle_favorite`: "
                         "command session_toggle_favorite missing required key isFavorite")
        for bad in ("../evil", "a/b", ".."):
            self.assertTrue(self.error("session_create", {"params": {"patientId": bad}})
                            .startswith("Identifiant de patient invalide"), bad)
        self.assertFalse(os.path.exists(os.path.join(self.catalog, "media", "evil")))
        self.assertTrue(self.error("session_create", {"params": {"patientId": "nobody"}})
                        .startswith("Erreur création session: FOREIGN KEY"))
        self.assertEqual(self.error("session_update_title", {"sessionId": "nope", "title": "t"}),
                         "Session non trouvée: Query returned no rows")

    def test_specialities_and_classes(self):
        ids = [s["id"] for s in self.call("specialty_list")]
        self.assertEqual(ids[:9], ["ortho", "implanto", "esthetique", "endo", "paro", "proth",
                                   "conserv", "chir", "radios"])
        self.assertEqual(self.error("specialty_create", {"params": {"label": " PARODONTIE ",
                                                                   "color": "#000000"}}),
                         "Une spécialité avec ce nom existe déjà")
        self.assertEqual(self.error("specialty_create", {"params": ["Neuve", "#000"]}),
                         "invalid args `params` for command `specialty_create`: "
                         "invalid length 2, expected struct CreateSpecialityParams with 4 elements")
        made = self.call("specialty_create", {"params": ["  Pédodontie ", "#ABCDEF", None]})
        self.assertEqual((made["label"], made["revived"]), ("Pédodontie", False))
        self.assertIsNone(self.call("specialty_rename", {"params": {"id": made["id"],
                                                                    "label": "PEDODONTIE"}}))

        # Still named by a clinical case: archived, then brought back by its name.
        self.call("clinical_case_create", {"params": {"title": "Cas", "specialtyId": made["id"],
                                                      "photoIds": ["x"]}})
        self.assertEqual(self.call("specialty_delete", {"id": made["id"]}),
                         {"archived": True, "sessionsAffected": 0})
        self.assertNotIn(made["id"], [s["id"] for s in self.call("specialty_list")])
        back = self.call("specialty_create", {"params": {"label": "pédodontie", "color": "#111111"}})
        self.assertEqual((back["id"], back["revived"], back["color"]), (made["id"], True, "#ABCDEF"))

        free = self.call("specialty_create", {"params": {"label": "Libre", "color": "#222222"}})
        self.assertEqual(self.call("specialty_delete", {"id": free["id"]}),
                         {"archived": False, "sessionsAffected": 0})

        self.assertFalse(self.call("classes_get_enabled"))
        self.assertTrue(self.call("classes_set_enabled", {"enabled": True}))
        self.assertFalse(self.call("classes_set_enabled", {"enabled": True}))
        self.assertTrue(self.call("classes_get_enabled"))
        cls = self.call("class_create", {"label": "  Béance   antérieure "})
        self.assertEqual(list(cls), ["id", "isArchived", "label", "sessionCount", "sortOrder"])
        self.assertEqual(cls["label"], "Béance antérieure")
        self.assertEqual(self.error("class_create", {"label": "BEANCE ANTERIEURE"}),
                         "Une classe avec ce nom existe déjà")
        self.assertEqual(self.error("class_rename", {"id": "nope", "label": "Autre"}),
                         "Classe introuvable")
        self.assertEqual(self.call("class_delete", {"id": cls["id"]}),
                         {"archived": False, "sessionsAffected": 0})

    def test_clinical_cases_across_both_id_forms(self):
        pid = self.patient("Cas")
        sid = self.session(pid)
        for ph in ("ph-a", "ph-b"):
            self.sql("INSERT INTO photos (id, session_id) VALUES (?, ?)", (ph, sid))
        new_id = self.call("clinical_case_create", {"params": {
            "title": "  Avant / après ", "specialtyId": "ortho",
            "photoIds": [" ph-a ", "ph-b", "ph-a", "", "unseen"]}})
        self.assertRegex(new_id, r"^case_[0-9a-f]{32}$")
        case = self.call("clinical_case_get", {"caseId": new_id})
        self.assertEqual((case["title"], case["photoIds"]), ("Avant / après", ["ph-a", "ph-b"]))

        # A case replicated from a workstation that writes hyphenated ids.
        self.sql("INSERT INTO clinical_cases (id, title, specialty_id, photo_ids) VALUES "
                 "(?, 'Répliqué', 'ortho', ?)", (HYPHENATED, '["ph-b","remote-only"]'))
        updated = self.call("clinical_case_update", {"params": {"caseId": HYPHENATED,
                                                                "photoIds": ["ph-a"]}})
        self.assertEqual(updated["photoIds"], ["ph-a"])
        self.assertEqual(self.sql("SELECT photo_ids FROM clinical_cases WHERE id = ?",
                                  (HYPHENATED,)), [('["ph-a","remote-only"]',)])
        listed = {c["id"]: c for c in self.call("clinical_case_list", {"specialtyId": "ortho"})}
        self.assertEqual(listed[new_id]["photosCount"], 2)
        self.assertEqual(listed[HYPHENATED]["photosCount"], 1)

        # A damaged list survives an edit that does not give one.
        self.sql("UPDATE clinical_cases SET photo_ids = '[\"ph-a\", oops' WHERE id = ?",
                 (HYPHENATED,))
        renamed = self.call("clinical_case_update", {"params": [HYPHENATED, "Renommé", None, None]})
        self.assertEqual((renamed["title"], renamed["photoIds"]), ("Renommé", []))
        self.assertEqual(self.sql("SELECT photo_ids FROM clinical_cases WHERE id = ?",
                                  (HYPHENATED,)), [('["ph-a", oops',)])

        self.assertEqual(self.error("clinical_case_update", {"params": {"caseId": "case_nope"}}),
                         "Ce cas clinique n'existe plus")
        self.assertEqual(self.error("clinical_case_create", {"params": {
            "title": "T", "specialtyId": " ", "photoIds": ["ph-a"]}}), "Une spécialité est requise")
        for cid in (new_id, HYPHENATED):
            self.assertIsNone(self.call("clinical_case_delete", {"caseId": cid}))
        self.assertTrue(self.error("clinical_case_get", {"caseId": HYPHENATED})
                        .startswith("Cas clinique non trouvé: "))

    def test_evolution_leaves_the_trash_out(self):
        pid = self.patient("Evolution")
        keep = self.session(pid)
        gone = self.session(pid)
        self.sql("INSERT INTO photos (id, session_id, proxy_path, captured_at_exif) VALUES "
                 "('ev-1', ?, 'media/p.jpg', '2020-01-01 10:00:00'), ('ev-2', ?, NULL, NULL), "
                 "('ev-3', ?, NULL, NULL)", (keep, keep, gone))
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'ev-2'")
        self.call("session_delete", {"sessionId": gone})
        data = self.call("evolution_get_patient_data", {"patientId": pid})
        self.assertEqual(list(data), ["labelGroups", "photos", "sessions"])
        self.assertEqual([s["id"] for s in data["sessions"]], [keep])
        [photo] = data["photos"]
        self.assertEqual(photo["id"], "ev-1")
        self.assertEqual(photo["proxyPath"], os.path.join(self.catalog, "media/p.jpg"))
        self.assertFalse(photo["mediaPending"])
        self.assertEqual(self.call("evolution_get_patient_data", {"patientId": "nobody"}),
                         {"labelGroups": [], "photos": [], "sessions": []})


if __name__ == "__main__":
    unittest.main()
