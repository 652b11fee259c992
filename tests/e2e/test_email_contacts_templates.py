"""Laboratory contacts and e-mail templates through the real program's bridge, the catalogue
read and written beside it with sqlite3."""
import re
import unittest

from zelvio_client import App, CatalogTestCase, CommandError

RFC3339_Z = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$"


class ContactsTest(CatalogTestCase):
    def contact(self, **fields):
        return self.call("lab_contact_create", {"input": fields})

    def test_create_read_update_and_reader(self):
        c = self.contact(name="Dupont", email="d@lab.fr")
        self.assertEqual(list(c), ["id", "name", "email", "labName", "phone", "address",
                                   "specialty", "defaultTemplateId", "notes", "isFavorite",
                                   "createdAt", "updatedAt"])
        self.assertEqual((c["specialty"], c["isFavorite"], c["labName"]), ("general", False, None))
        self.assertRegex(c["createdAt"], RFC3339_Z)
        self.assertEqual(self.sql("SELECT specialty, is_favorite FROM lab_contacts WHERE id = ?",
                                  (c["id"],)), [("general", 0)])
        odd = self.contact(name="o", email="", specialty="Orthodontics", notes="n", isFavorite=True)
        self.assertEqual(odd["specialty"], "other")
        self.assertEqual(self.sql("SELECT specialty FROM lab_contacts WHERE id = ?", (odd["id"],)),
                         [("Orthodontics",)])
        up = self.call("lab_contact_update", {"id": odd["id"], "input": {"name": "o2", "email": "e"}})
        self.assertEqual((up["name"], up["notes"], up["isFavorite"], up["specialty"], up["createdAt"]),
                         ("o2", None, False, "general", odd["createdAt"]))
        arr = self.call("lab_contact_create", {"input": ["A", "a@x", "Lab", None, None, "prosthetic",
                                                         "tpl", None, True]})
        self.assertEqual((arr["labName"], arr["specialty"], arr["defaultTemplateId"], arr["isFavorite"]),
                         ("Lab", "prosthetic", "tpl", True))
        for value, want in [(["A"] * 8, "invalid length 8, expected struct LabContactInput with 9 elements"),
                            (["A", "a", None, None, None, None, None, None, None, None],
                             "invalid length 10, expected fewer elements in array"),
                            ({"name": "A"}, "missing field `email`"),
                            ({"name": "A", "email": "e", "isFavorite": "yes"}, "expected a boolean")]:
            self.assertIn(want, self.error("lab_contact_create", {"input": value}))
        self.sql("UPDATE lab_contacts SET created_at = '2024-05-03 14:07:09', "
                 "updated_at = '2024-05-03T16:07:09+02:00', is_favorite = 2 WHERE id = ?", (c["id"],))
        got = self.call("lab_contact_get", {"id": c["id"]})
        self.assertEqual((got["createdAt"], got["updatedAt"], got["isFavorite"]),
                         ("2024-05-03T14:07:09Z", "2024-05-03T14:07:09Z", False))
        self.sql("UPDATE lab_contacts SET created_at = 'hier' WHERE id = ?", (c["id"],))
        self.assertFalse(self.call("lab_contact_get", {"id": c["id"]})["createdAt"].startswith("2024"))

    def test_unknown_ids_order_search_and_delete(self):
        self.sql("DELETE FROM lab_contacts")
        self.assertEqual(self.error("lab_contact_get", {"id": "nope"}),
                         "Contact non trouvé: Query returned no rows")
        self.assertEqual(self.error("lab_contact_update", {"id": "nope", "input": {"name": "a", "email": "b"}}),
                         "Contact non trouvé")
        self.assertIs(self.call("lab_contact_delete", {"id": "nope"}), False)
        self.assertIs(self.call("lab_contact_toggle_favorite", {"id": "nope", "isFavorite": True}), False)
        zed = self.contact(name="Zed", email="z@x", isFavorite=True)
        self.contact(name="alpha", email="a@x", isFavorite=True)
        bravo = self.contact(name="Bravo", email="b@x")
        self.assertEqual([c["name"] for c in self.call("lab_contact_list")], ["Zed", "alpha", "Bravo"])
        self.assertIs(self.call("lab_contact_toggle_favorite", {"id": zed["id"], "isFavorite": True}), True)
        self.assertIs(self.call("lab_contact_toggle_favorite", {"id": bravo["id"], "isFavorite": True}), True)
        self.assertEqual([c["name"] for c in self.call("lab_contact_list")], ["Bravo", "Zed", "alpha"])
        for i in range(25):
            self.contact(name="n%02d" % i, email="m%02d@x" % i, labName="abc")
        cases = [("a_c", 20), ("%", 20), ("DUPONT", 0), ("ZED", 1), ("", 20), ("b%x", 1)]
        for query, count in cases:
            found = self.call("lab_contact_search", {"query": query})
            self.assertEqual(len(found), count, query)
        names = [c["name"] for c in self.call("lab_contact_search", {"query": "abc"})]
        self.assertEqual(names, ["n%02d" % i for i in range(20)])
        self.assertIs(self.call("lab_contact_delete", {"id": zed["id"]}), True)
        self.assertEqual(self.sql("SELECT table_name FROM sync_tombstones WHERE record_id = ?",
                                  (zed["id"],)), [("lab_contacts",)])


class TemplatesTest(CatalogTestCase):
    def test_builtins_variables_and_list(self):
        lab = self.call("template_list", {"category": "lab"})
        self.assertEqual(sorted(t["id"] for t in lab),
                         ["tpl_lab_fitting", "tpl_lab_general", "tpl_lab_prosthetic", "tpl_lab_shade"])
        share = self.call("template_list", {"category": "share"})
        self.assertEqual([t["id"] for t in share], ["builtin-shade", "builtin-prosthetic",
                                                    "builtin-fitting", "builtin-ortho", "builtin-general"])
        self.assertTrue(all(t["isBuiltin"] and t["category"] == "lab" for t in share))
        lengths = {t["id"]: len(t["bodyTemplate"].encode()) for t in share}
        self.assertEqual(lengths, {"builtin-shade": 333, "builtin-prosthetic": 316,
                                   "builtin-fitting": 305, "builtin-ortho": 296, "builtin-general": 313})
        self.assertEqual(self.call("template_list", {"category": "x'); DROP TABLE photos; --"})[0]["id"],
                         "builtin-shade")
        self.assertEqual(self.error("template_get", {"id": "builtin-nope"}), "Template builtin non trouvé")
        self.assertEqual(self.error("template_get", {"id": "nope"}), "Template non trouvé: Query returned no rows")
        variables = self.call("template_get_variables")
        self.assertEqual([v["name"] for v in variables],
                         ["patient_name", "practitioner_name", "cabinet_name", "cabinet_address",
                          "cabinet_phone", "cabinet_logo"])
        self.assertEqual(variables[4], {"name": "cabinet_phone", "label": "Téléphone du cabinet",
                                        "description": "Numéro de téléphone du cabinet",
                                        "defaultValue": None})
        self.assertEqual(self.call("template_init_builtins"), 5)
        self.assertEqual(self.call("template_init_builtins"), 5)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM export_templates WHERE id LIKE 'builtin-%' AND is_builtin = 1"),
                         [(5,)])
        everything = self.call("template_list")
        self.assertEqual([t["isBuiltin"] for t in everything if t["category"] == "lab"][:9], [True] * 9)

    def test_user_templates_and_refusals(self):
        t = self.call("template_create", {"input": {"name": "Mine", "subjectTemplate": "S",
                                                    "bodyTemplate": "B {{patient_name}}"}})
        self.assertEqual(list(t), ["id", "name", "category", "subcategory", "subjectTemplate",
                                   "bodyTemplate", "variablesSchema", "isBuiltin", "createdAt", "updatedAt"])
        self.assertEqual((t["category"], t["isBuiltin"], t["bodyTemplate"]), ("lab", False, "B {{patient_name}}"))
        share = self.call("template_create", {"input": ["Sh", "Share", "sub", "S", "B", None]})
        self.assertEqual(share["category"], "lab")
        self.assertEqual(self.sql("SELECT category FROM export_templates WHERE id = ?", (share["id"],)), [("Share",)])
        up = self.call("template_update", {"id": share["id"], "input": {"name": "Sh2", "subjectTemplate": "S2",
                                                                        "bodyTemplate": "B2", "category": "share"}})
        self.assertEqual((up["name"], up["category"], up["subcategory"]), ("Sh2", "share", None))
        dup = self.call("template_duplicate", {"id": "builtin-general", "newName": "Copie"})
        self.assertEqual((dup["name"], dup["category"], dup["subcategory"], dup["isBuiltin"]),
                         ("Copie", "lab", "general", False))
        self.assertEqual(dup["bodyTemplate"], self.call("template_get", {"id": "builtin-general"})["bodyTemplate"])
        self.sql("INSERT INTO export_templates (id, name, category, subject_template, body_template, is_builtin) "
                 "VALUES ('two', 'Two', 'lab', 's', 'b', 2)")
        body = {"name": "n", "subjectTemplate": "s", "bodyTemplate": "b"}
        cases = [
            ("template_update", {"id": "builtin-shade", "input": body}, "Impossible de modifier un template prédéfini"),
            ("template_update", {"id": "tpl_lab_shade", "input": body}, "Template non trouvé ou non modifiable"),
            ("template_update", {"id": "two", "input": body}, "Template non trouvé ou non modifiable"),
            ("template_update", {"id": "nope", "input": body}, "Template non trouvé ou non modifiable"),
            ("template_delete", {"id": "builtin-x"}, "Impossible de supprimer un template prédéfini"),
            ("template_create", {"input": {"name": "n", "bodyTemplate": "b"}}, "missing field `subjectTemplate`"),
            ("template_create", {"input": ["n", None, None, "s", "b"]}, "invalid length 5, expected struct EmailTemplateInput with 6 elements"),
            ("template_create", {"input": ["n", None, None, "s", "b", None, None]}, "invalid length 7, expected fewer elements in array"),
        ]
        for cmd, args, want in cases:
            self.assertIn(want, self.error(cmd, args), (cmd, args))
        self.assertEqual(self.call("template_get", {"id": "two"})["isBuiltin"], False)
        for tid, want in [("tpl_lab_shade", False), ("two", False), ("nope", False), (t["id"], True)]:
            self.assertIs(self.call("template_delete", {"id": tid}), want, tid)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sync_tombstones WHERE record_id = 'tpl_lab_shade'"), [(0,)])
        self.sql("UPDATE export_templates SET subject_template = NULL WHERE id = ?", (dup["id"],))
        self.assertTrue(self.error("template_list").startswith("Row parse error: "))
        self.assertTrue(self.error("template_get", {"id": dup["id"]}).startswith("Template non trouvé: "))
        self.sql("UPDATE export_templates SET subject_template = 's', updated_at = '2024-05-17 09:30:00' WHERE id = ?",
                 (dup["id"],))
        self.assertEqual(self.call("template_get", {"id": dup["id"]})["updatedAt"], "2024-05-17T09:30:00Z")


class WithoutCatalogueTest(unittest.TestCase):
    def test_no_catalogue(self):
        with App() as app:
            b = app.bridge
            self.assertEqual(b.call("template_get", {"id": "builtin-shade"})["name"], "Prise de teintes")
            self.assertEqual(len(b.call("template_get_variables", {})), 6)
            for cmd, args in [("template_list", {}), ("lab_contact_list", {}),
                              ("lab_contact_search", {"query": "a"}), ("smtp_config_list", {}),
                              ("template_init_builtins", {}), ("smtp_config_test", {"id": "x"}),
                              ("template_duplicate", {"id": "builtin-general", "newName": "n"})]:
                with self.assertRaises(CommandError) as e:
                    b.call(cmd, args)
                self.assertEqual(str(e.exception), "Catalogue non ouvert", cmd)
            with self.assertRaises(CommandError) as e:
                b.call("template_update", {"id": "builtin-shade", "input": {
                    "name": "n", "subjectTemplate": "s", "bodyTemplate": "b"}})
            self.assertEqual(str(e.exception), "Impossible de modifier un template prédéfini")
            self.assertEqual(b.call("prepare_email_photos", {"photoIds": []}), [])


if __name__ == "__main__":
    unittest.main()
