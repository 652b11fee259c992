"""Export recipes, history, the empty queue, output presets, the argument of export_start and the
consolidation of an export folder, through the real program's bridge; the catalogue is read and
written beside it as another workstation would."""
import os
import re
import time

from zelvio_client import CatalogTestCase

RECIPE_KEYS = [
    "id", "name", "description", "format", "quality", "scaleMode", "scaleValue", "sharpenAmount",
    "watermarkType", "watermarkText", "watermarkFontSize", "watermarkPosition", "watermarkOpacity",
    "watermarkImagePath", "watermarkScale", "includeMetadata", "stripGps", "namingTemplate",
    "isBuiltin", "isEnabled", "sortOrder", "noUpscale", "scaleHeight", "watermarkPlace",
    "createdAt", "updatedAt"]
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
RFC3339_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")


class ExportRecipesTest(CatalogTestCase):
    def recipes(self):
        return self.call("export_recipe_list")

    def test_fresh_catalogue_lists_the_three_builtins_with_every_key(self):
        listed = self.recipes()
        builtin = [r for r in listed if r["isBuiltin"]]
        self.assertEqual([r["id"] for r in builtin],
                         ["recipe_jpeg_web", "recipe_jpeg_hq", "recipe_original"])
        for r in builtin:
            self.assertEqual(list(r), RECIPE_KEYS)
            self.assertRegex(r["createdAt"], RFC3339_Z)
            self.assertEqual((r["noUpscale"], r["scaleHeight"], r["watermarkPlace"]),
                             (False, None, None))
        web, hq, orig = builtin
        self.assertEqual((web["name"], web["scaleMode"], web["scaleValue"], web["quality"]),
                         ("JPEG - Web 2048px", "long_edge", 2048, 85))
        self.assertEqual((orig["format"], orig["quality"], orig["description"]),
                         ("original", None, "Copie de l'original sans traitement"))
        self.assertEqual(hq["quality"], 95)

    def test_create_update_toggle_delete(self):
        made = self.call("export_recipe_create", {"input": {"name": "zeta"}})
        self.assertRegex(made["id"], UUID)
        self.assertEqual(made["createdAt"], made["updatedAt"])
        expected = {"description": None, "format": "jpeg", "quality": 85, "scaleMode": "none",
                    "scaleValue": None, "sharpenAmount": 0, "watermarkType": "none",
                    "watermarkFontSize": 24, "watermarkPosition": "bottom_right",
                    "watermarkOpacity": 50, "watermarkScale": 100, "includeMetadata": True,
                    "stripGps": False, "namingTemplate": "{{original_name}}", "isBuiltin": False,
                    "isEnabled": True, "sortOrder": 0}
        for k, v in expected.items():
            self.assertEqual(made[k], v, k)
        # Sort order 0 comes first; equal orders by name, capitals first.
        upper = self.call("export_recipe_create", {"input": {"name": "Zeta"}})
        ids = [r["id"] for r in self.recipes()]
        self.assertLess(ids.index(upper["id"]), ids.index(made["id"]))
        self.assertLess(ids.index(made["id"]), ids.index("recipe_jpeg_web"))

        full = self.call("export_recipe_update", {"id": made["id"], "input": {
            "name": "zeta", "description": "d", "watermarkType": "text", "sortOrder": 9,
            "quality": 70, "scaleMode": "FIT_BOX"}})
        self.assertEqual((full["description"], full["watermarkType"], full["sortOrder"],
                          full["scaleMode"]), ("d", "text", 9, "none"))
        reset = self.call("export_recipe_update", {"id": made["id"], "input": {"name": "zeta2"}})
        self.assertEqual((reset["name"], reset["description"], reset["watermarkType"],
                          reset["sortOrder"], reset["quality"]), ("zeta2", None, "none", 0, 85))
        self.assertEqual(reset["createdAt"], made["createdAt"])

        for cmd, args, message in (
                ("export_recipe_update", {"id": "recipe_jpeg_web", "input": {"name": "x"}},
                 "Impossible de modifier une recipe intégrée"),
                ("export_recipe_delete", {"id": "recipe_jpeg_web"},
                 "Impossible de supprimer une recipe intégrée"),
                ("export_recipe_update", {"id": "nope", "input": {"name": "x"}},
                 "Recipe non trouvée"),
                ("export_recipe_delete", {"id": "nope"}, "Recipe non trouvée"),
                ("export_recipe_get", {"id": "nope"}, "Recipe non trouvée: Query returned no rows"),
                ("export_recipe_create", {"input": {"quality": 85}},
                 "invalid args `input` for command `export_recipe_create`: missing field `name`"),
                ("export_recipe_create", {"input": {"name": "a", "quality": 85.5}},
                 "invalid args `input` for command `export_recipe_create`: invalid type: "
                 "floating point `85.5`, expected i32")):
            self.assertEqual(self.error(cmd, args), message, (cmd, args))

        self.assertTrue(self.call("export_recipe_toggle", {"id": "recipe_jpeg_web", "enabled": False}))
        web = [r for r in self.recipes() if r["id"] == "recipe_jpeg_web"][0]
        self.assertFalse(web["isEnabled"])
        self.assertTrue(self.call("export_recipe_toggle", {"id": "recipe_jpeg_web", "enabled": True}))
        self.assertFalse(self.call("export_recipe_toggle", {"id": "nope", "enabled": True}))

        self.assertTrue(self.call("export_recipe_delete", {"id": made["id"]}))
        self.assertEqual(self.error("export_recipe_delete", {"id": made["id"]}), "Recipe non trouvée")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = "
                                  "'export_recipes' AND record_id = ?", (made["id"],)), [(1,)])

    def test_stored_rows_read_by_their_rules(self):
        cases = [
            ("scale_mode", "'FIT_BOX'", "scaleMode", "none"),
            ("scale_mode", "'fit_box'", "scaleMode", "fit_box"),
            ("watermark_position", "'centre'", "watermarkPosition", "bottom_right"),
            ("watermark_position", "NULL", "watermarkPosition", "bottom_right"),
            ("watermark_type", "'Text'", "watermarkType", "none"),
            ("include_metadata", "2", "includeMetadata", False),
            ("include_metadata", "NULL", "includeMetadata", True),
            ("is_enabled", "NULL", "isEnabled", True),
            ("strip_gps", "2", "stripGps", False),
            ("is_builtin", "NULL", "isBuiltin", False),
            ("format", "'png'", "format", "jpeg"),
            ("created_at", "'2024-05-06 07:08:09'", "createdAt", "2024-05-06T07:08:09Z"),
        ]
        for i, (column, literal, key, expected) in enumerate(cases):
            rid = "stored-%d" % i
            self.sql("INSERT INTO export_recipes (id, name, %s) VALUES (?, 'S', %s)"
                     % (column, literal), (rid,))
            got = self.call("export_recipe_get", {"id": rid})
            self.assertEqual(got[key], expected, (column, literal))
            self.sql("DELETE FROM export_recipes WHERE id = ?", (rid,))
        # An unreadable time is the time of the read: two reads differ.
        self.sql("INSERT INTO export_recipes (id, name, created_at) VALUES ('t', 'T', 'hier')")
        first = self.call("export_recipe_get", {"id": "t"})["createdAt"]
        time.sleep(0.01)
        self.assertNotEqual(self.call("export_recipe_get", {"id": "t"})["createdAt"], first)
        # A text in an integer column fails the whole list.
        self.sql("UPDATE export_recipes SET quality = 'abc' WHERE id = 't'")
        self.assertTrue(self.error("export_recipe_list").startswith("Row parse error: "))
        self.sql("DELETE FROM export_recipes WHERE id = 't'")

    def test_watermark_image_inside_the_catalogue_is_stored_relative(self):
        inside = os.path.join(self.catalog, "logos", "logo.png")
        made = self.call("export_recipe_create", {"input": {"name": "L", "watermarkImagePath": inside}})
        self.assertEqual(made["watermarkImagePath"], "logos/logo.png")
        other = self.call("export_recipe_create",
                          {"input": {"name": "L2", "watermarkImagePath": "/srv/logo.png"}})
        self.assertEqual(other["watermarkImagePath"], "/srv/logo.png")


class ExportHistoryTest(CatalogTestCase):
    def add(self, **over):
        args = {"destinationType": "folder", "photosCount": 3, "totalSizeBytes": 2 ** 40,
                "status": "completed", "durationMs": 1500}
        args.update(over)
        return self.call("export_history_add", args)

    def test_history_operations(self):
        self.assertEqual(self.call("export_history_list"), [])
        self.assertEqual(self.call("export_history_clear"), 0)
        hid = self.add()
        self.assertRegex(hid, UUID)
        self.assertEqual(self.sql("SELECT recipe_name, destination_detail, error_message "
                                  "FROM export_history WHERE id = ?", (hid,)), [(None, None, None)])
        entry = self.call("export_history_list")[0]
        self.assertEqual(list(entry), ["id", "recipeName", "destinationType", "destinationDetail",
                                       "photosCount", "totalSizeBytes", "status", "errorMessage",
                                       "durationMs", "createdAt"])
        self.assertEqual((entry["recipeName"], entry["totalSizeBytes"]), (None, 2 ** 40))
        self.assertRegex(entry["createdAt"], RFC3339_Z)
        for missing in ("durationMs", "status", "destinationType"):
            args = {"destinationType": "folder", "photosCount": 1, "totalSizeBytes": 1,
                    "status": "completed", "durationMs": 1}
            del args[missing]
            self.assertEqual(self.error("export_history_add", args),
                             "invalid args `%s` for command `export_history_add`: command "
                             "export_history_add missing required key %s" % (missing, missing))
        self.assertEqual(len(self.call("export_history_list")), 1)
        self.assertTrue(self.call("export_history_delete", {"id": hid}))
        self.assertFalse(self.call("export_history_delete", {"id": hid}))

        # Rows written by other means: NULL figures, and the column default's time form.
        self.sql("INSERT INTO export_history (id, created_at) VALUES ('old', '2024-05-06 07:08:09')")
        old = [e for e in self.call("export_history_list") if e["id"] == "old"][0]
        self.assertEqual((old["photosCount"], old["totalSizeBytes"], old["durationMs"], old["status"],
                          old["createdAt"]), (0, 0, 0, "unknown", "2024-05-06T07:08:09Z"))

        rows = [("h%03d" % i, "2025-01-01 00:%02d:%02d" % (i // 60, i % 60)) for i in range(150)]
        db_rows = ", ".join("('%s', '%s')" % r for r in rows)
        self.sql("INSERT INTO export_history (id, created_at) VALUES " + db_rows)
        listed = self.call("export_history_list")
        self.assertEqual(len(listed), 100)
        self.assertEqual([e["id"] for e in listed], ["h%03d" % i for i in range(149, 49, -1)])

        self.assertEqual(self.call("export_history_clear"), 151)
        self.assertIn("[ExportHistory] 151 entrées supprimées de l'historique", self.app.stdout())


class ExportQueueCommandsTest(CatalogTestCase):
    def test_empty_queue_and_presets(self):
        self.assertEqual(self.call("export_queue_list"), [])
        self.assertEqual(self.call("export_queue_stats"),
                         {"pending": 0, "processing": 0, "completed": 0, "failed": 0, "total": 0})
        self.assertEqual(self.call("export_queue_clear"), 0)
        self.assertFalse(self.call("export_queue_cancel", {"itemId": "x"}))
        self.assertFalse(self.call("export_queue_retry", {"itemId": "x"}))
        presets = self.call("output_preset_list")
        self.assertEqual([(p["id"], p["width"], p["height"]) for p in presets], [
            ("instagram_square", 1080, 1080), ("instagram_portrait", 1080, 1350),
            ("instagram_story", 1080, 1920), ("facebook_square", 1200, 1200),
            ("facebook_post", 1200, 630), ("x_post", 1600, 900),
            ("print_a4_landscape", 3508, 2480), ("print_square_hd", 2048, 2048)])
        self.assertEqual(list(presets[0]), ["id", "name", "group", "width", "height"])
        self.assertEqual(presets[0]["name"], "Instagram — Post carré")

    def test_export_start_argument(self):
        prefix = "invalid args `input` for command `export_start`: "
        cases = [
            ({"outputFolder": "/x"}, "missing field `photoIds`"),
            ({"photoIds": []}, "missing field `outputFolder`"),
            ({"photoIds": [], "outputFolder": "", "recipeIds": None},
             "invalid type: null, expected a sequence"),
            ({"photoIds": [], "outputFolder": "", "numbering": None},
             "invalid type: null, expected a boolean"),
            ({"photoIds": [], "outputFolder": "", "settings": {"quality": 90.0}},
             "invalid type: floating point `90.0`, expected i32"),
            ({"photoIds": [], "outputFolder": "", "anonymizeStrength": "0.5"},
             "invalid type: string \"0.5\", expected f32"),
            ({"photoIds": [], "outputFolder": "", "watermark": {"type": "text"}},
             "missing field `enabled`"),
            ({"photoIds": [], "outputFolder": "", "sendToDevice": {"deviceId": "d"}},
             "missing field `batchId`"),
            ({"photoIds": [], "outputFolder": "",
              "drawings": [{"photoId": "p", "shapes": [{"kind": "polyline", "points": []}]}]},
             "missing field `width`"),
            ({"photoIds": [], "outputFolder": "", "imageTexts": {"patient": {"x": None}}},
             "invalid type: null, expected f32"),
            ("photos", "invalid type: string \"photos\", expected struct ExportStartInput"),
        ]
        for value, reason in cases:
            self.assertEqual(self.error("export_start", {"input": value}), prefix + reason, value)
        self.assertEqual(self.call("export_queue_stats")["total"], 0)
        # Accepted: an empty job, nulls as absent, unknown keys skipped.
        self.assertEqual(self.call("export_start", {"input": {
            "photoIds": [], "outputFolder": "", "settings": None, "watermark": None,
            "anonymizeStrength": 2, "whatever": [1, 2]}}), [])
        self.assertEqual(self.error("export_start", {"input": {
            "photoIds": [], "outputFolder": "", "sendToDevice": {"deviceId": "d", "batchId": "b"}}}),
            "Appareil inconnu : associez-le à nouveau")
        self.assertEqual(self.error("export_start", {"input": {
            "photoIds": [], "outputFolder": "", "settings": {"format": "original"},
            "sendToDevice": {"deviceId": "d", "batchId": "b"}}}),
            "« Fichier d'origine » ne s'envoie pas au téléphone : choisissez JPEG")


class ConsolidateCommandTest(CatalogTestCase):
    def test_rename_after_a_name_change(self):
        pid = self.call("patient_create", {"params": {"nom": "Durand", "prenom": "Anne"}})
        root = os.path.join(self.root, "exports")
        os.makedirs(os.path.join(root, "Anne Martin"))
        with open(os.path.join(root, "Anne Martin", "a.jpg"), "wb") as f:
            f.write(b"a")
        params = {"patientId": pid, "oldPrenom": "Anne", "oldNom": "Martin", "exportRoot": root,
                  "dryRun": True}
        self.assertEqual(self.call("patient_consolidate_export_dir", {"params": params}),
                         {"status": "would_move", "oldDir": os.path.join(root, "Anne Martin"),
                          "newDir": os.path.join(root, "Anne Durand"), "movedFiles": 0})
        params["dryRun"] = False
        self.assertEqual(self.call("patient_consolidate_export_dir", {"params": params})["status"],
                         "moved")
        self.assertTrue(os.path.exists(os.path.join(root, "Anne Durand", "a.jpg")))
        del params["dryRun"]
        self.assertEqual(self.error("patient_consolidate_export_dir", {"params": params}),
                         "invalid args `params` for command `patient_consolidate_export_dir`: "
                         "missing field `dryRun`")


if __name__ == "__main__":
    import unittest
    unittest.main()
