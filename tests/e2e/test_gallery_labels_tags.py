"""Labels, hashtags, tags and saved gallery searches through the real program: the seeds of a new
catalogue and of every opening, the label commands and counters, hashtag rules, the tag
catalogue and photo tags, presets, the page cap, and the answers with no catalogue open."""
import json
import os
import re
import time
import unittest

from gallery_fixture import PARAM_KEYS, q, sqlite_cli
from zelvio_client import App, CatalogTestCase, CommandError

PREDEFINED = [  # id, text, picture, group
    ("lbl_portrait_face", "Portrait face", "portrait_face_sourire.jpg", "portrait"),
    ("lbl_portrait_profil_droit", "Portrait profil droit", "profil_droit_sourire.jpg", "portrait"),
    ("lbl_portrait_profil_gauche", "Portrait profil gauche", "profil_gauche_sourire.jpg",
     "portrait"),
    ("lbl_portrait_3_4_droite", "Portrait 3/4 face droite", "3_4_face_droite.jpg", "portrait"),
    ("lbl_portrait_3_4_gauche", "Portrait 3/4 face gauche", "3_4_face_gauche.jpg", "portrait"),
    ("lbl_ecarteur_face", "Vue de face écarteur", "occlusion_de_face.jpg", "ecarteur"),
    ("lbl_ecarteur_occlusale_max", "Vue occlusale arcade maxillaire", "vue_maxillaire.jpg",
     "ecarteur"),
    ("lbl_ecarteur_occlusale_mand", "Vue occlusale arcade mandibulaire", "vue_mandibullaire.jpg",
     "ecarteur"),
    ("lbl_ecarteur_laterale_droite", "Occlusion latérale droite",
     "occlusion_laterale_droite.jpg", "ecarteur"),
    ("lbl_ecarteur_laterale_gauche", "Occlusion latérale gauche",
     "occlusion_laterale_gauche.jpg", "ecarteur"),
    ("lbl_sourire_force", "Sourire forcé", "face_sourire.jpg", "sourire"),
    ("lbl_contrasteur_max_large", "Maxillaire contrasteur plan large",
     "maxillaire_contrasteur_large.jpg", "contrasteur"),
]
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOT_OPEN = "Catalogue non ouvert"
EMPTY = "Le hashtag ne peut pas être vide"
SPACE = "Un hashtag ne peut pas contenir d'espace"


class FixtureMixin:
    def cli(self, script):
        return sqlite_cli(os.path.join(self.catalog, "catalog.db"), script)

    @classmethod
    def make_photos(cls, ids, title="Séance"):
        pid = cls.bridge.call("patient_create", {"params": {"nom": "Photo", "prenom": title}})
        sid = cls.bridge.call("session_create", {"params": {"patientId": pid, "title": title}})
        sqlite_cli(os.path.join(cls.catalog, "catalog.db"), "\n".join(
            "INSERT INTO photos (id, session_id, thumb_path, original_filename) VALUES "
            "(%s, %s, 't.jpg', 'f.jpg');" % (q(i), q(sid)) for i in ids))
        return pid, sid


class NoCatalogueTest(unittest.TestCase):
    def test_every_command_needs_a_catalogue_but_label_rules_come_first(self):
        with App() as app:
            b = app.bridge
            calls = {
                "gallery_search": {"params": {}}, "gallery_get_filter_stats": {},
                "gallery_preset_list": {}, "gallery_preset_delete": {"presetId": "p"},
                "gallery_preset_save": {"name": "n", "params": {}},
                "gallery_preset_use": {"presetId": "p"}, "custom_label_list": {},
                "custom_label_create": {"labelText": "t"},
                "custom_label_update": {"id": "i", "labelText": "t"},
                "custom_label_delete": {"id": "i"}, "custom_label_check_usage": {"id": "i"},
                "custom_labels_reset_predefined": {},
                "photo_set_label": {"photoId": "p", "labelId": None},
                "photo_batch_set_label": {"photoIds": ["p"]},
                "photo_get_label": {"photoId": "p"}, "get_reference_labels": {},
                "get_user_references": {},
                "photo_set_is_reference": {"photoId": "p", "isReference": True},
                "photos_batch_set_is_reference": {"photoIds": [], "isReference": True},
                "hashtag_list": {}, "hashtag_create": {"label": "ok"},
                "hashtag_rename": {"hashtagId": "h", "label": "ok"},
                "hashtag_delete": {"hashtagId": "h"},
                "hashtag_attach": {"photoId": "p", "hashtagId": "h"},
                "hashtag_detach": {"photoId": "p", "hashtagId": "h"},
                "tag_list_by_category": {"category": "arch"},
                "photo_add_tag": {"photoId": "p", "tagId": "t"},
                "photo_remove_tag": {"photoId": "p", "tagId": "t"},
                "photo_get_tags": {"photoId": "p"}, "gallery_photo_get_tags": {"photoId": "p"},
            }
            self.assertEqual(len(calls), 30)
            for cmd, args in calls.items():
                with self.subTest(cmd=cmd):
                    self.assertEqual(b.raw(cmd, args).get("err"), NOT_OPEN)
            for label, refusal in (("", EMPTY), ("#", EMPTY), (" ## \t", EMPTY),
                                   ("deux mots", SPACE), ("a\u00a0b", SPACE)):
                with self.subTest(label=label):
                    self.assertEqual(b.raw("hashtag_create", {"label": label})["err"], refusal)
                    self.assertEqual(b.raw("hashtag_rename", {"hashtagId": "h", "label": label})
                                     ["err"], refusal)


class LabelsTest(FixtureMixin, CatalogTestCase):
    def labels(self):
        return {r[0]: r[1:] for r in self.cli(
            "SELECT id, label_text, usage_count, is_predefined, reference_image_path, "
            "label_group, deleted_at IS NOT NULL, updated_at FROM custom_labels;")}

    def reopen(self):
        self.assertIs(self.call("catalog_open", {"path": self.catalog}), True)

    def test_a_new_catalogue_carries_the_labels_and_the_tag_catalogue(self):
        rows = self.labels()
        for lid, text, picture, group in PREDEFINED:
            self.assertEqual(rows[lid][:6], [text, "0", "1", "reference_images/proxy/" + picture,
                                             group, "0"])
        self.app.wait_log("[seed_custom_labels] 12 libellé(s) livré(s) ajouté(s), 12 au total "
                          "dans la liste")
        tags = self.cli("SELECT c.code, p.code, c.is_system, c.sync_status, c.color IS NULL AND "
                        "c.icon IS NULL FROM tags c LEFT JOIN tags p ON c.parent_id = p.id;")
        self.assertEqual(len(tags), 47)
        for code, parent, system, sync, plain in tags:
            expected_parent = code.split(".")[0] if code.split(".")[0] in (
                "extraoral", "intraoral") and "." in code else ""
            self.assertEqual((parent, system, sync, plain), (expected_parent, "1", "synced", "1"),
                             code)
        self.assertEqual(sum(1 for t in tags if t[1]), 13)
        # The pictures of the predefined labels are delivered beside the program.
        resources = os.path.dirname(os.path.realpath(self.app.proc.args[0]))
        for sub in ("proxy", "thumbnails"):
            for _, _, picture, _ in PREDEFINED:
                with open(os.path.join(resources, "reference_images", sub, picture), "rb") as f:
                    self.assertEqual(f.read(2), b"\xff\xd8", picture)

    def test_reference_labels_then_reopening_correcting_and_reset(self):
        refs = self.call("get_reference_labels")
        self.assertEqual([r["labelGroup"] for r in refs],
                         ["contrasteur"] + ["ecarteur"] * 5 + ["portrait"] * 5 + ["sourire"])
        self.assertEqual([r["labelText"] for r in refs[1:6]], sorted(r["labelText"]
                                                                     for r in refs[1:6]))
        self.assertEqual(refs[0], {
            "id": "lbl_contrasteur_max_large", "labelText": "Maxillaire contrasteur plan large",
            "proxyPath": "reference_images/proxy/maxillaire_contrasteur_large.jpg",
            "thumbnailPath": "reference_images/thumbnails/maxillaire_contrasteur_large.jpg",
            "labelGroup": "contrasteur"})
        self.app.wait_log("[get_reference_labels] Total labels synced: 12, avec "
                          "reference_image_path: 12")
        self.app.wait_log("[get_reference_labels] Retourne 12 labels avec images de référence")
        self.app.wait_log("reference_image_path: Some(\"reference_images/proxy/")

        # Reopening a current catalogue writes nothing.
        before = self.labels()
        time.sleep(1.1)
        self.reopen()
        self.assertEqual(self.labels(), before)
        self.app.wait_log("[seed_custom_labels] 0 libellé(s) livré(s) ajouté(s)")

        # Wrong groups and flags are corrected; texts, counts and deletions are kept; a user
        # label that holds a predefined text keeps that label from being seeded.
        self.cli("UPDATE custom_labels SET label_group = 'x' WHERE id = 'lbl_sourire_force';"
                 "UPDATE custom_labels SET is_predefined = 0, usage_count = 4, label_text = "
                 "'Face perso', reference_image_path = NULL WHERE id = 'lbl_portrait_face';"
                 "UPDATE custom_labels SET deleted_at = datetime('now') WHERE id = "
                 "'lbl_portrait_profil_droit';"
                 "DELETE FROM custom_labels WHERE id = 'lbl_contrasteur_max_large';")
        user = self.call("custom_label_create", {"labelText": "Maxillaire contrasteur plan large"})
        self.reopen()
        rows = self.labels()
        self.assertEqual(rows["lbl_sourire_force"][4], "sourire")
        self.assertEqual(rows["lbl_portrait_face"][:6],
                         ["Face perso", "4", "1", "reference_images/proxy/portrait_face_sourire.jpg",
                          "portrait", "0"])
        self.assertEqual(rows["lbl_portrait_profil_droit"][5], "1")
        self.assertNotIn("lbl_contrasteur_max_large", rows)
        self.app.wait_log("[seed_custom_labels] 'Maxillaire contrasteur plan large' déjà présent "
                          "sous un autre identifiant, laissé tel quel")
        listed = self.call("custom_label_list")
        gone = ("lbl_portrait_profil_droit", "lbl_contrasteur_max_large", "lbl_portrait_face")
        self.assertEqual([e["labelText"] for e in listed["predefined"]],
                         sorted(["Face perso"] + [t for i, t, _, _ in PREDEFINED if i not in gone]))
        self.assertIn(user["id"], [e["id"] for e in listed["custom"]])
        self.assertEqual(len(self.call("get_reference_labels")), 10)

        self.assertIsNone(self.call("custom_labels_reset_predefined"))
        rows = self.labels()
        self.assertEqual(rows["lbl_portrait_face"][:2], ["Portrait face", "4"])
        self.assertEqual(rows["lbl_portrait_profil_droit"][5], "0")
        self.assertNotIn("lbl_contrasteur_max_large", rows)
        self.assertEqual(rows[user["id"]][0], "Maxillaire contrasteur plan large")

    def test_label_texts_are_unique_case_sensitively_deleted_rows_included(self):
        taken = "Un libellé avec ce texte existe déjà"
        self.assertEqual(self.error("custom_label_create", {"labelText": "Sourire forcé"}), taken)
        made = self.call("custom_label_create", {"labelText": "sourire forcé"})
        self.assertRegex(made["id"], UUID)
        self.assertEqual(list(made.items())[1:], [("labelText", "sourire forcé"),
                                                  ("usageCount", 0)])
        self.assertIsNone(self.call("custom_label_update", {"id": made["id"],
                                                            "labelText": "sourire forcé"}))
        self.assertEqual(self.error("custom_label_update", {"id": made["id"],
                                                            "labelText": "Sourire forcé"}), taken)
        self.assertIsNone(self.call("custom_label_delete", {"id": made["id"]}))
        self.assertEqual(self.error("custom_label_create", {"labelText": "sourire forcé"}), taken)
        self.assertNotIn(made["id"], [e["id"] for e in self.call("custom_label_list")["custom"]])
        for cmd, args in (("custom_label_update", {"id": "nope", "labelText": "libre"}),
                          ("custom_label_delete", {"id": "nope"})):
            self.assertIsNone(self.call(cmd, args))
        self.assertEqual(self.cli("SELECT COUNT(*) FROM custom_labels WHERE id = 'nope' OR "
                                  "label_text = 'libre';"), [["0"]])
        self.assertEqual(self.call("custom_label_check_usage", {"id": "nope"}),
                         {"isUsed": False, "photoCount": 0})

    def test_photo_labels_move_the_counters_of_the_photos_that_changed(self):
        self.make_photos(["lp1", "lp2", "lp3"], "Libellés")
        self.cli("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'lp3';")
        ids = {n: self.call("custom_label_create", {"labelText": "Compteur " + n})["id"]
               for n in "ABC"}

        def counts():
            got = dict(self.cli("SELECT label_text, usage_count FROM custom_labels WHERE "
                                "label_text LIKE 'Compteur _';"))
            return {n: int(got["Compteur " + n]) for n in "ABC"}

        def carried(photo):
            return self.cli("SELECT label_id FROM photos WHERE id = %s;" % q(photo))[0][0]

        steps = [  # command, arguments, counts after, label of lp1 after
            ("photo_set_label", {"photoId": "lp1", "labelId": ids["A"]}, (1, 0, 0), "A"),
            ("photo_set_label", {"photoId": "lp1", "labelId": ids["B"]}, (0, 1, 0), "B"),
            ("photo_set_label", {"photoId": "lp1", "labelId": None}, (0, 0, 0), None),
            ("photo_set_label", {"photoId": "lp1"}, (0, 0, 0), None),
            ("photo_set_label", {"photoId": "nope", "labelId": ids["A"]}, (0, 0, 0), None),
            ("photo_batch_set_label", {"photoIds": ["lp1", "lp2", "lp1", "nope", "lp3"],
                                       "labelId": ids["C"]}, (0, 0, 3), "C"),
            ("photo_batch_set_label", {"photoIds": [], "labelId": ids["A"]}, (0, 0, 3), "C"),
            ("photo_batch_set_label", {"photoIds": ["lp2"], "labelId": ids["A"]}, (1, 0, 2),
             "C"),
        ]
        for cmd, args, after, label in steps:
            with self.subTest(cmd=cmd, args=args):
                self.assertIsNone(self.call(cmd, args))
                self.assertEqual(counts(), dict(zip("ABC", after)))
                self.assertEqual(carried("lp1"), ids[label] if label else "")
        self.assertEqual(self.error("photo_set_label", {"photoId": "lp1",
                                                        "labelId": "lbl_missing"}),
                         "Erreur application libellé: FOREIGN KEY constraint failed")
        self.assertEqual(self.error("photo_batch_set_label", {"photoIds": ["lp2", "lp1"],
                                                              "labelId": "lbl_missing"}),
                         "Erreur application libellé: FOREIGN KEY constraint failed")
        self.assertEqual((counts(), carried("lp1"), carried("lp2")),
                         ({"A": 1, "B": 0, "C": 2}, ids["C"], ids["A"]))
        self.assertEqual(self.call("photo_get_label", {"photoId": "lp1"}),
                         {"id": ids["C"], "labelText": "Compteur C"})
        self.assertIsNone(self.call("custom_label_delete", {"id": ids["C"]}))
        self.assertEqual(self.call("photo_get_label", {"photoId": "lp1"})["id"], ids["C"])
        self.assertEqual(self.call("custom_label_check_usage", {"id": ids["C"]}),
                         {"isUsed": True, "photoCount": 2})  # the trashed photo counts
        for photo in ("nope", "lp2x"):
            self.assertIsNone(self.call("photo_get_label", {"photoId": photo}))
        custom = [e["labelText"] for e in self.call("custom_label_list")["custom"]
                  if e["labelText"].startswith("Compteur")]
        self.assertEqual(custom, ["Compteur A", "Compteur B"])


class HashtagsTagsPresetsTest(FixtureMixin, CatalogTestCase):
    def test_hashtag_labels_are_normalised_and_unique_for_ascii_case(self):
        cases = [("  ##implant ", "implant"), ("# implant2", "implant2"),
                 ("implant#2", "implant#2"), ("\u00a0#\u3000x1\u2029", "x1"),
                 ("a\u001cb", "a\u001cb"), ("Élan", "Élan"), ("élan", "élan")]
        for given, stored in cases:
            with self.subTest(label=given):
                h = self.call("hashtag_create", {"label": given})
                self.assertEqual(list(h.items())[1:], [("label", stored), ("usageCount", 0)])
                self.assertRegex(h["id"], r"^ht_[0-9a-f]{32}$")
        for given, refusal in (("a b", SPACE), ("a\tb", SPACE), ("a\u00a0b", SPACE),
                               ("a\u3000b", SPACE), ("a\u0085b", SPACE), ("###", EMPTY),
                               ("\u2003", EMPTY)):
            with self.subTest(label=given):
                self.assertEqual(self.error("hashtag_create", {"label": given}), refusal)
        self.assertEqual(self.error("hashtag_create", {"label": "IMPLANT"}),
                         "Un hashtag avec ce nom existe déjà")
        stored = [r[0] for r in self.cli("SELECT label FROM hashtags ORDER BY label;")]
        self.assertEqual(sorted(stored), sorted(s for _, s in cases))

    def test_hashtag_listing_links_rename_and_delete(self):
        self.make_photos(["hp1", "hp2", "hp3"], "Hashtags")
        self.cli("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'hp3';")
        made = {l: self.call("hashtag_create", {"label": l})["id"]
                for l in ("cherry", "Banana", "apple")}
        listed = [h["label"] for h in self.call("hashtag_list")
                  if h["label"] in ("cherry", "Banana", "apple")]
        self.assertEqual(listed, ["apple", "Banana", "cherry"])
        apple = made["apple"]

        def usage():
            return int(self.cli("SELECT usage_count FROM hashtags WHERE id = %s;" % q(apple))[0][0])

        for cmd, photo, after in (("hashtag_attach", "hp1", 1), ("hashtag_attach", "hp1", 1),
                                  ("hashtag_attach", "hp2", 2), ("hashtag_attach", "hp3", 3),
                                  ("hashtag_detach", "hp2", 2), ("hashtag_detach", "hp2", 2),
                                  ("hashtag_detach", "never", 2)):
            with self.subTest(cmd=cmd, photo=photo):
                self.assertIsNone(self.call(cmd, {"photoId": photo, "hashtagId": apple}))
                self.assertEqual(usage(), after)
        self.assertEqual(self.call("hashtag_list")[0], {"id": apple, "label": "apple",
                                                        "usageCount": 2})
        self.assertEqual(self.error("hashtag_attach", {"photoId": "nope", "hashtagId": apple}),
                         "Erreur attachement hashtag: FOREIGN KEY constraint failed")
        # Links of a trashed photo still hold the hashtag.
        self.assertEqual(self.error("hashtag_delete", {"hashtagId": apple}),
                         "Ce hashtag est utilisé par 2 photo(s) et ne peut pas être supprimé")
        self.assertEqual(self.call("hashtag_rename", {"hashtagId": apple, "label": " #APPLE"}),
                         {"id": apple, "label": "APPLE"})
        self.assertEqual(self.error("hashtag_rename", {"hashtagId": apple, "label": "banana"}),
                         "Un hashtag avec ce nom existe déjà")
        self.assertEqual(self.error("hashtag_rename", {"hashtagId": "ht_nope", "label": "x"}),
                         "Hashtag introuvable")
        for photo in ("hp1", "hp3"):
            self.call("hashtag_detach", {"photoId": photo, "hashtagId": apple})
        self.assertEqual(usage(), 0)
        self.call("hashtag_detach", {"photoId": "hp1", "hashtagId": apple})
        self.assertEqual(usage(), 0)
        self.assertIsNone(self.call("hashtag_delete", {"hashtagId": apple}))
        self.assertEqual(self.error("hashtag_delete", {"hashtagId": apple}), "Hashtag introuvable")

    def test_tag_catalogue_by_category(self):
        arch = self.call("tag_list_by_category", {"category": "arch"})
        self.assertEqual([t["code"] for t in arch], ["arch.upper", "arch.lower", "arch.both"])
        self.assertEqual(list(arch[0]), sorted(arch[0]))
        self.assertEqual(list(arch[0]), ["category", "code", "color", "display_order", "icon",
                                         "id", "is_ai_detectable", "is_system", "label_en",
                                         "label_fr", "parent_id"])
        self.assertEqual({k: arch[0][k] for k in arch[0] if k != "id"}, {
            "category": "arch", "code": "arch.upper", "color": None, "display_order": 1,
            "icon": None, "is_ai_detectable": True, "is_system": True, "label_en": "Upper arch",
            "label_fr": "Maxillaire", "parent_id": None})
        equipment = self.call("tag_list_by_category", {"category": "equipment"})
        self.assertEqual((equipment[-1]["code"], equipment[-1]["is_ai_detectable"]),
                         ("equipment.none", False))
        views = self.call("tag_list_by_category", {"category": "view_type"})
        self.assertEqual(sorted(t["display_order"] for t in views),
                         sorted([1, 2] + list(range(1, 7)) + list(range(1, 8))))
        self.assertEqual([t["display_order"] for t in views],
                         sorted(t["display_order"] for t in views))
        roots = {t["code"]: t["id"] for t in views if t["parent_id"] is None}
        self.assertEqual(sorted(roots), ["extraoral", "intraoral"])
        for t in views:
            if t["parent_id"]:
                self.assertEqual(t["parent_id"], roots[t["code"].split(".")[0]], t["code"])
        for category in ("Arch", "treatment", ""):
            self.assertEqual(self.call("tag_list_by_category", {"category": category}), [])

    def test_photo_tags(self):
        self.make_photos(["tp1", "tp2"], "Tags")
        tag = {r[0]: r[1] for r in self.cli("SELECT code, id FROM tags;")}
        link = self.call("photo_add_tag", {"photoId": "tp1", "tagId": tag["extraoral.smile"]})
        self.assertRegex(link, UUID)
        self.assertEqual(self.cli("SELECT id, source, confidence IS NULL, created_by, sync_status"
                                  " FROM photo_tags WHERE photo_id = 'tp1';"),
                         [[link, "manual", "1", "user", "pending"]])
        # The same pair again answers the link that exists and writes nothing.
        self.assertEqual(self.call("photo_add_tag", {"photoId": "tp1", "tagId":
                                                     tag["extraoral.smile"], "source": "ai",
                                                     "confidence": 50}), link)
        for extra, reason in (({"source": "AI"}, "source inconnue"),
                              ({"source": "auto"}, "source inconnue"),
                              ({"confidence": 101}, "confiance hors de 0 à 100 : 101"),
                              ({"confidence": -1}, "confiance hors de 0 à 100 : -1")):
            with self.subTest(extra=extra):
                args = dict({"photoId": "tp1", "tagId": tag["arch.upper"]}, **extra)
                self.assertTrue(self.error("photo_add_tag", args)
                                .startswith("Erreur ajout tag: " + reason))
        self.assertEqual(self.cli("SELECT COUNT(*) FROM photo_tags WHERE photo_id = 'tp1';"),
                         [["1"]])
        self.call("photo_add_tag", {"photoId": "tp1", "tagId": tag["arch.upper"],
                                    "source": "ai", "confidence": 87})
        self.call("photo_add_tag", {"photoId": "tp1", "tagId": tag["quality.focus_sharp"],
                                    "source": "import", "confidence": None})
        for photo, tag_id in (("nope", tag["arch.upper"]), ("tp1", "nope")):
            self.assertEqual(self.error("photo_add_tag", {"photoId": photo, "tagId": tag_id}),
                             "Erreur ajout tag: FOREIGN KEY constraint failed")
        listed = self.call("photo_get_tags", {"photoId": "tp1"})
        self.assertEqual([t["code"] for t in listed],
                         ["arch.upper", "quality.focus_sharp", "extraoral.smile"])
        self.assertEqual(listed[0], {"category": "arch", "code": "arch.upper", "confidence": 87,
                                     "id": tag["arch.upper"], "label_fr": "Maxillaire",
                                     "source": "ai"})
        self.assertEqual(list(listed[0]), sorted(listed[0]))
        short = self.call("gallery_photo_get_tags", {"photoId": "tp1"})
        self.assertEqual(short[-1], {"code": "extraoral.smile", "labelFr": "Sourire",
                                     "category": "view_type", "source": "manual"})
        self.assertEqual(list(short[-1]), ["code", "labelFr", "category", "source"])
        self.assertEqual(sorted(t["code"] for t in short[:2]),
                         ["arch.upper", "quality.focus_sharp"])
        self.cli("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'tp1';")
        self.assertEqual(len(self.call("photo_get_tags", {"photoId": "tp1"})), 3)
        self.assertIsNone(self.call("photo_remove_tag", {"photoId": "tp1",
                                                         "tagId": tag["arch.upper"]}))
        self.assertIsNone(self.call("photo_remove_tag", {"photoId": "tp2", "tagId": "never"}))
        self.assertEqual(len(self.call("gallery_photo_get_tags", {"photoId": "tp1"})), 2)
        for cmd in ("photo_get_tags", "gallery_photo_get_tags"):
            self.assertEqual(self.call(cmd, {"photoId": "tp2"}), [])
            self.assertEqual(self.call(cmd, {"photoId": "nope"}), [])

    def test_presets(self):
        self.assertEqual(self.call("gallery_preset_list"), [])
        params = {"limit": 20, "searchText": "é\"x", "ratings": [], "excludeDemo": False,
                  "unknown": 1}
        first = self.call("gallery_preset_save", {"name": "Sourires", "params": params})
        second = self.call("gallery_preset_save", {"name": "Sourires", "description": "ortho",
                                                   "params": [None] * 21})
        third = self.call("gallery_preset_save", {"name": "Épinglée", "params": {}})
        for pid in (first, second, third):
            self.assertRegex(pid, UUID)
        expected = "{" + ",".join('"%s":%s' % (k, {
            "searchText": '"é\\"x"', "ratings": "[]", "limit": "20", "excludeDemo": "false"}
            .get(k, "null")) for k in PARAM_KEYS) + "}"
        stored = self.cli("SELECT params_json FROM gallery_presets WHERE id = %s;" % q(first))
        self.assertEqual(stored, [[expected]])
        self.cli("UPDATE gallery_presets SET is_pinned = 1 WHERE id = %s;" % q(third))
        for _ in range(3):
            self.assertIsNone(self.call("gallery_preset_use", {"presetId": second}))
        self.assertIsNone(self.call("gallery_preset_use", {"presetId": first}))
        listed = self.call("gallery_preset_list")
        self.assertEqual([p["id"] for p in listed], [third, second, first])
        self.assertEqual(listed[2], {"id": first, "name": "Sourires", "description": None,
                                     "paramsJson": expected, "usageCount": 1, "isPinned": False,
                                     "createdAt": listed[2]["createdAt"]})
        self.assertEqual((listed[0]["isPinned"], listed[1]["description"],
                          listed[1]["usageCount"]), (True, "ortho", 3))
        self.assertIsNotNone(self.cli("SELECT last_used_at FROM gallery_presets WHERE id = %s;"
                                      % q(first))[0][0])
        self.cli("UPDATE gallery_presets SET is_pinned = 2 WHERE id = %s;" % q(third))
        self.assertIs({p["id"]: p for p in self.call("gallery_preset_list")}[third]["isPinned"],
                      False)
        for cmd in ("gallery_preset_use", "gallery_preset_delete"):
            self.assertIsNone(self.call(cmd, {"presetId": "nope"}))
        self.assertIsNone(self.call("gallery_preset_delete", {"presetId": third}))
        self.assertEqual([p["id"] for p in self.call("gallery_preset_list")], [second, first])
        self.assertTrue(self.error("gallery_preset_save", {"name": "x", "params": {"limit": 1.5}})
                        .startswith("invalid args `params` for command `gallery_preset_save`"))

    def test_page_is_capped_at_500(self):
        pid, sid = self.make_photos([], "Beaucoup")
        self.cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 510) "
                 "INSERT INTO photos (id, session_id, original_filename) SELECT printf('many%%03d',"
                 " i), %s, 'm.jpg' FROM n;" % q(sid))
        r = self.call("gallery_search", {"params": {"patientIds": [pid], "limit": 1000}})
        self.assertEqual((len(r["photos"]), r["totalCount"], r["hasMore"]), (500, 510, True))
        r = self.call("gallery_search", {"params": {"patientIds": [pid], "limit": 1000,
                                                    "offset": 500}})
        self.assertEqual((len(r["photos"]), r["hasMore"]), (10, False))
        self.assertEqual(self.call("gallery_get_filter_stats", {"patientId": pid})["totalPhotos"],
                         510)


if __name__ == "__main__":
    unittest.main()
