"""A photo's edit history with its cursor, the edit journal and the proxy presets, through the
real program. Photo rows are written beside the program into the open catalogue, as an import
would leave them, pointing at real image files."""
import atexit
import base64
import os
import shutil
import tempfile
import unittest

import numpy
import tifffile

from zelvio_client import CatalogTestCase, jpeg_size

# A 16 x 12 baseline JPEG.
JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHBYWICwgIyYn"
    "KSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo"
    "KCgoKCgoKCj/wAARCAAMABADAREAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUF"
    "BAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVW"
    "V1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi"
    "4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAEC"
    "AxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVm"
    "Z2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq"
    "8vP09fb3+Pn6/9oADAMBAAIRAxEAPwCPwzZ4/sz+yLXAAYynRtD4/hx5n2s/XGz3z2pyqqHM56RSvd2t1v16Wu76a772ztfYhtTa"
    "XX9i/bH068KCQqLy9uNb252fd8rHlZxzu+9xj7polU5eZJNtK9u++ibsr6d9NL2TQWGfEuVPDevaJpiwjVEmsWlSfVZZLmS3ZnKk"
    "x7m2j7qnBByQM56VKSdWVlZ2WvXeX5dPV9zt9lCnh6eIau3KSae1oqD6WevM769rWOn0KzmuPDd1qE2p34m0+zmmiW2dbVGIQthx"
    "CqbhlR16c4xk1OIhH2c5SV7qzT1TWvTbW+vfrsicvoRxOKpUJOylKK031aR//9k=")



_MACHINE_DIR = tempfile.mkdtemp(prefix="zelvio-e2e-machine-id-")
atexit.register(shutil.rmtree, _MACHINE_DIR, True)
MACHINE_ID_FILE = os.path.join(_MACHINE_DIR, "machine-id")
with open(MACHINE_ID_FILE, "w") as f:
    f.write("0123456789abcdef0123456789abcdef\n")


class EditHistoryTest(CatalogTestCase):
    # The machine is named by its identifier; this one is known to the test.
    app_env = {"ZELVIO_SMBIOS_TABLE": "/nonexistent/DMI", "ZELVIO_MACHINE_ID": MACHINE_ID_FILE}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Tavernel", "prenom": "Aurèle"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid}})
        cls.count = 0

    def session_path(self, *parts):
        return os.path.join(self.catalog, "media", "patients", self.pid, "sessions", self.sid, *parts)

    def photo(self, width=16, height=12, raw_size=None, **columns):
        """A photo row with its proxy, and an original (a TIFF of raw_size) when asked."""
        type(self).count += 1
        pid = "photo-%d" % self.count
        proxy = "media/patients/%s/sessions/%s/proxy/%s.jpg" % (self.pid, self.sid, pid)
        with open(os.path.join(self.catalog, proxy), "wb") as f:
            f.write(JPEG)
        raw = None
        if raw_size:
            raw = "media/patients/%s/sessions/%s/raw/%s.tif" % (self.pid, self.sid, pid)
            w, h = raw_size
            pixels = (numpy.arange(w * h * 3, dtype=numpy.uint32) % 251).astype(numpy.uint8)
            tifffile.imwrite(os.path.join(self.catalog, raw), pixels.reshape(h, w, 3),
                             photometric="rgb")
        names = ["id", "session_id", "proxy_path", "raw_path", "width", "height", *columns]
        values = [pid, self.sid, proxy, raw, width, height, *columns.values()]
        self.sql("INSERT INTO photos (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names))),
                 values)
        return pid

    def cursor(self, pid):
        return self.sql("SELECT current_sequence FROM photos WHERE id = ?", (pid,))[0][0]

    def edit(self, pid, edit_type="adjustment", path="exposure", value="0.5"):
        args = {"photoId": pid, "editType": edit_type, "parameterValue": value}
        if path is not None:
            args["parameterPath"] = path
        return self.call("photo_add_edit", args)

    def test_cursor_through_add_undo_redo_clear_and_reset(self):
        pid = self.photo()
        undo = lambda n: self.call("photo_undo_adjustments", {"photoId": pid, "count": n})
        redo = lambda n: self.call("photo_redo_adjustments", {"photoId": pid, "count": n})
        steps = [
            (lambda: self.edit(pid), 0, 0),
            (lambda: self.edit(pid, "crop", "crop", '{"x":0,"y":0,"width":1,"height":1}'), 1, 1),
            (lambda: self.edit(pid, "rotation", None, "90"), 2, 2),
            (lambda: undo(2), 0, 0),
            (lambda: redo(1), 1, 1),
            (lambda: self.edit(pid, "zoom", None, "2"), 2, 2),  # drops the old row 2
            (lambda: redo(5), 2, 2),
            (lambda: undo(9), -1, -1),
            (lambda: undo(1), -1, -1),
            (lambda: redo(1), 0, 0),
            (lambda: self.call("photo_add_adjustment_to_history",
                               {"photoId": pid, "parameterPath": "contrast", "parameterValue": "4"}), 3, 0),
            (lambda: self.call("photo_delete_edits_after", {"photoId": pid, "afterSequence": 2}), None, 0),
            (lambda: self.call("photo_reset_adjustments", {"photoId": pid}),
             {"deletedCount": 0, "newSequence": 3}, 3),
            (lambda: self.call("photo_clear_adjustments", {"photoId": pid}), None, -1),
            (lambda: self.edit(pid), 0, 0),
        ]
        for i, (step, answer, cursor) in enumerate(steps):
            with self.subTest(step=i):
                self.assertEqual(step(), answer)
                self.assertEqual(self.cursor(pid), cursor)
                last = self.sql("SELECT COALESCE(MAX(sequence), -1) FROM photo_adjustments_history "
                                "WHERE photo_id = ?", (pid,))[0][0]
                self.assertTrue(-1 <= self.cursor(pid) <= last)

        self.assertEqual(self.error("photo_undo_adjustments", {"photoId": pid, "count": -1}),
                         "Nombre d'étapes invalide: -1")
        self.assertEqual(self.error("photo_navigate_history_with_regeneration",
                                    {"photoId": pid, "direction": "undo", "count": -3}),
                         "Nombre d'étapes invalide: -3")
        self.assertEqual(self.error("photo_redo_adjustments", {"photoId": pid, "count": 2.5}),
                         "invalid args `count` for command `photo_redo_adjustments`: "
                         "invalid type: floating point `2.5`, expected i64")
        self.assertTrue(self.error("photo_add_edit", {"photoId": pid, "editType": "zoom"}).startswith(
            "invalid args `parameterValue` for command `photo_add_edit`"))
        self.assertEqual(self.error("photo_add_edit", {"photoId": pid, "editType": "reset",
                                                       "parameterValue": "{}"}),
                         "Type d'édition invalide: reset")
        self.assertEqual(self.cursor(pid), 0)

        self.edit(pid, "rotation", None, '{"deg":90}')
        self.call("photo_undo_adjustments", {"photoId": pid, "count": 1})
        edits = self.call("photo_get_edits", {"photoId": pid})
        everything = self.call("photo_get_all_history", {"photoId": pid})
        self.assertEqual([e["sequence"] for e in edits], [0])
        self.assertEqual([e["sequence"] for e in everything], [0, 1])
        self.assertEqual(list(everything[1]), sorted(everything[1]))
        self.assertEqual((everything[1]["parameterPath"], everything[1]["parameterValue"],
                          everything[1]["editCategory"]), (None, '{"deg":90}', "transform"))
        self.assertTrue(self.error("photo_get_adjustments_history", {"photoId": pid}).startswith(
            "Erreur collecte résultats: "))

    def test_journal_keeps_the_order_of_the_changes(self):
        pid = self.photo()
        self.edit(pid)
        self.edit(pid, "flip", None, "true")
        self.call("photo_undo_adjustments", {"photoId": pid, "count": 5})
        self.call("photo_redo_adjustments", {"photoId": pid, "count": 1})
        self.call("photo_clear_adjustments", {"photoId": pid})
        self.edit(pid, "pan", None, "[1,2]")
        rows = self.sql("SELECT kind, edit_type, parameter_path, parameter_value, created_at, device_id "
                        "FROM photo_edit_events WHERE photo_id = ? ORDER BY created_at, device_id, id",
                        (pid,))
        self.assertEqual([r[:4] for r in rows], [
            ("edit", "adjustment", "exposure", "0.5"),
            ("edit", "flip", None, "true"),
            ("undo", None, None, "2"),
            ("redo", None, None, "1"),
            ("clear", None, None, None),
            ("edit", "pan", None, "[1,2]"),
        ])
        times = [r[4] for r in rows]
        self.assertEqual(times, sorted(set(times)))  # strictly increasing
        self.assertEqual({r[5] for r in rows}, {"01234567-89AB-CDEF-0123-456789ABCDEF"})
        # History rows point at their own edit events.
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photo_adjustments_history h JOIN "
                                  "photo_edit_events e ON e.id = h.event_id WHERE h.photo_id = ? "
                                  "AND e.edit_type = 'pan'", (pid,)), [(1,)])

    def test_navigation_restores_the_crop_in_force(self):
        pid = self.photo()
        self.edit(pid, "crop", "crop", '{"x":0.1,"y":0.2,"width":0.5,"height":0.4}')
        self.edit(pid)
        self.edit(pid, "straighten", "straighten", '{"x":0.3,"y":0.3,"width":0.2,"height":0.2}')
        crop = lambda: self.sql("SELECT cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
                                "cumulative_crop_height FROM photos WHERE id = ?", (pid,))[0]
        nav = lambda d, n: self.call("photo_navigate_history_with_regeneration",
                                     {"photoId": pid, "direction": d, "count": n})
        self.assertEqual(nav("undo", 1), {"newSequence": 1, "regenerated": False})
        self.assertEqual(crop(), (0.1, 0.2, 0.5, 0.4))
        self.assertEqual(nav("undo", 4), {"newSequence": -1, "regenerated": False})
        self.assertEqual(crop(), (None, None, None, None))
        self.assertEqual(nav("forward", 7), {"newSequence": 2, "regenerated": False})
        self.assertEqual(crop(), (0.3, 0.3, 0.2, 0.2))

    def test_reset_and_clearing_rebuild_the_proxy_from_the_original(self):
        self.call("update_proxy_config", {"config": {
            "preset": "custom", "proxyMaxSize": 40, "proxyQuality": 80, "autoDetect": False,
            "detectedScreenResolution": [1920, 1080], "exportSource": "auto"}})
        oversized = self.photo(width=60, height=45, raw_size=(80, 60))
        self.edit(oversized)
        answer = self.call("photo_reset_adjustments", {"photoId": oversized})
        self.assertEqual(answer, {"deletedCount": 0, "newSequence": 1})
        self.assertEqual(self.bridge.wait_event("proxy-regenerated", pred=lambda p: p["photoId"] == oversized),
                         {"photoId": oversized, "generation": 2, "reason": "reset"})
        self.assertEqual(self.bridge.wait_event("photo-history-changed",
                                                pred=lambda p: p["photoId"] == oversized),
                         {"photoId": oversized, "action": "reset_all", "newSequence": 1})
        proxy = self.session_path("proxy", oversized + ".jpg")
        self.assertEqual(jpeg_size(proxy), (40, 30))
        self.assertEqual(self.sql("SELECT width, height, proxy_generation, geometry_model FROM photos "
                                  "WHERE id = ?", (oversized,)), [(40, 30, 2, "parametric")])

        cropped = self.photo(width=20, height=15, raw_size=(80, 60), cumulative_crop_width=0.5,
                             cumulative_crop_height=0.5, baked_transforms='{"r":90}')
        self.edit(cropped, "crop", "crop", '{"x":0,"y":0,"width":0.5,"height":0.5}')
        self.assertIsNone(self.call("photo_clear_adjustments_history", {"photoId": cropped}))
        self.assertEqual(self.bridge.wait_event("proxy-regenerated", pred=lambda p: p["photoId"] == cropped),
                         {"photoId": cropped, "generation": 2, "reason": "history_cleared"})
        self.assertEqual(jpeg_size(self.session_path("proxy", cropped + ".jpg")), (40, 30))
        self.assertEqual(self.sql("SELECT width, height, current_sequence, cumulative_crop_width, "
                                  "baked_transforms FROM photos WHERE id = ?", (cropped,)),
                         [(40, 30, -1, None, "{}")])
        self.assertEqual(self.call("photo_get_all_history", {"photoId": cropped}), [])

        without_raw = self.photo(cumulative_crop_width=0.5)
        self.assertEqual(self.error("photo_clear_adjustments_history", {"photoId": without_raw}),
                         "RAW path manquant pour cette photo")

    def test_presets_crud_and_default(self):
        self.assertEqual(self.call("preset_list"), [])
        self.assertEqual(self.error("preset_create", {"params": {}}), "Name is required")
        self.assertTrue(self.error("preset_create", {"params": {"name": "x", "contrast": "1"}}).startswith(
            "invalid args `params` for command `preset_create`: invalid type: string"))
        first = self.call("preset_create", {"params": {"name": "Doux", "brightness": 0.1,
                                                       "lumaCurvePoints": [[0, 0], [1, 1]],
                                                       "adjustmentsJson": '{"exposure":1}'}})
        self.assertTrue(first.startswith("preset_") and len(first) == 43, first)
        preset = self.call("preset_get", {"presetId": first})
        self.assertEqual(len(preset), 48)
        self.assertEqual((preset["brightness"], preset["lumaCurvePoints"], preset["adjustmentsJson"],
                          preset["isDefaultForRawImport"], preset["description"]),
                         (0.10000000149011612, [[0.0, 0.0], [1.0, 1.0]], {"exposure": 1}, False, None))
        second = self.call("preset_create", {"params": {"name": "Vif"}})
        self.sql("UPDATE proxy_presets SET created_at = '2030-01-01 00:00:00' WHERE id = ?", (second,))
        self.assertEqual([p["id"] for p in self.call("preset_list")], [second, first])

        self.assertIsNone(self.call("preset_update", {"presetId": first, "params": {"description": "d",
                                                                                   "grain": 3}}))
        preset = self.call("preset_get", {"presetId": first})
        self.assertEqual((preset["description"], preset["grain"], preset["name"]), ("d", 3.0, "Doux"))
        self.assertTrue(self.error("preset_update", {}).startswith(
            "invalid args `presetId` for command `preset_update`"))

        for pid in (first, second):
            self.assertIsNone(self.call("preset_set_default_for_raw", {"presetId": pid}))
        self.assertEqual([(p["id"], p["isDefaultForRawImport"]) for p in self.call("preset_list")],
                         [(second, True), (first, False)])
        self.assertIsNone(self.call("preset_delete", {"presetId": second}))
        self.assertEqual([p["id"] for p in self.call("preset_list")], [first])
        self.assertEqual(self.error("preset_get", {"presetId": second}),
                         "Preset not found: Query returned no rows")
        self.assertIsNone(self.call("preset_delete", {"presetId": "preset_unknown"}))


if __name__ == "__main__":
    unittest.main()
