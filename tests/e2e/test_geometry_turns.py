"""Quarter turns, crop removal and undoing the last transform through the real program, on
imported JPEGs; pixels checked against jpegtran, tags with exiftool, rows with sqlite3."""
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

from geometry_fixtures import CONVERT, GeometryCatalog, exif_tags, identify
from zelvio_client import CommandError

CATEGORY = {"adjustment": "adjustment", "crop": "destructive", "straighten": "destructive",
            "flip": "transform", "rotation": "transform", "orientation90": "transform"}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class HistoryCatalog(GeometryCatalog):
    """Histories laid down row by row, as another workstation's sync would write them."""

    pho = None

    def turn(self, direction, pho=None, **extra):
        args = {"photoId": pho or self.pho, "direction": direction}
        args.update(extra)
        return self.bridge.call("photo_rotate_orientation", args)

    def set_history(self, types, cursor, pho=None, crop=None):
        """Rows of the given edit types at sequences 0.. and the cursor; a crop row's value and
        the photo's cumulative crop come from `crop`."""
        pho = pho or self.pho
        value = json.dumps(crop or {"x": 100, "y": 50, "width": 400, "height": 300})
        self.sql("DELETE FROM photo_adjustments_history WHERE photo_id = ?", (pho,))
        for seq, t in enumerate(types):
            seq = t[1] if isinstance(t, tuple) else seq
            t = t[0] if isinstance(t, tuple) else t
            self.sql("INSERT INTO photo_adjustments_history (photo_id, parameter_path, "
                     "parameter_value, sequence, edit_type, edit_category) VALUES (?, ?, ?, ?, ?, ?)",
                     (pho, t, value if t in ("crop", "straighten") else "1", seq, t,
                      CATEGORY[t]))
        has_crop = any((t[0] if isinstance(t, tuple) else t) in ("crop", "straighten")
                       for t in types)
        self.sql("UPDATE photos SET current_sequence = ?, cumulative_crop_x = ?, "
                 "cumulative_crop_y = 5, cumulative_crop_width = ?, cumulative_crop_height = 30 "
                 "WHERE id = ?", (cursor, 1 if has_crop else None, 40 if has_crop else None, pho))

    def cursor(self, pho=None):
        return self.photo(pho or self.pho, "current_sequence")["current_sequence"]


class TurnTest(HistoryCatalog):

    def setUp(self):
        self.pho = self.import_jpeg(1600, 1200)

    def test_turn_right_turns_pixels_keeps_profile_and_writes_one_orientation(self):
        proxy = self.proxy_file(self.pho)
        before = self.photo(self.pho, "original_width", "original_height", "proxy_generation")
        icc_before = exif_tags(proxy, "ICC_Profile:ProfileDescription")
        self.assertIn("ICC_Profile:ProfileDescription", icc_before)
        with tempfile.TemporaryDirectory() as tmp:
            expected = os.path.join(tmp, "expected.jpg")
            with open(expected, "wb") as out:
                subprocess.run(["jpegtran", "-rotate", "90", proxy], stdout=out, check=True)
            answer = self.turn("right")
            self.assertEqual(answer, {"newOrientation": 6, "width": 1200, "height": 1600,
                                      "cropCleared": False})
            self.assertEqual(list(answer), ["newOrientation", "width", "height", "cropCleared"])
            # The turned proxy has a name of its own, beside the old one, which is gone.
            old, proxy = proxy, self.proxy_file(self.pho)
            self.assertEqual(os.path.dirname(proxy), os.path.dirname(old))
            self.assertFalse(os.path.exists(old))
            self.assertEqual(identify(proxy), "1200 1600")
            rmse = subprocess.run([CONVERT.replace("convert", "compare"), "-metric", "RMSE",
                                   proxy, expected, "null:"], capture_output=True, text=True)
            normalised = float(rmse.stderr.split("(")[1].rstrip(")"))
            self.assertLess(normalised, 0.02, rmse.stderr)
        tags = exif_tags(proxy, "Orientation", "ICC_Profile:ProfileDescription", numeric=True)
        orientations = [v for k, v in tags.items() if k.endswith(":Orientation")]
        self.assertEqual(orientations, [1])
        self.assertEqual(tags["ICC_Profile:ProfileDescription"],
                         icc_before["ICC_Profile:ProfileDescription"])
        row = self.photo(self.pho, "orientation", "width", "height", "original_width",
                         "original_height", "proxy_generation")
        self.assertEqual((row["orientation"], row["width"], row["height"]), (6, 1200, 1600))
        self.assertEqual((row["original_width"], row["original_height"]),
                         (before["original_width"], before["original_height"]))
        self.assertEqual(row["proxy_generation"], before["proxy_generation"] + 1)
        last = self.rows("SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = "
                         "'%s' AND edit_type = 'orientation90'" % self.pho)
        self.assertEqual(last, [{"parameter_value": '{"direction":"right"}'}])

    def test_a_proxy_without_profile_stays_without(self):
        proxy = self.proxy_file(self.pho)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-icc_profile=", proxy],
                       check=True)
        self.turn("180")
        proxy = self.proxy_file(self.pho)
        self.assertNotIn("ICC_Profile:ProfileDescription",
                         exif_tags(proxy, "ICC_Profile:ProfileDescription"))
        self.assertEqual(identify(proxy), "1600 1200")

    def test_orientation_codes(self):
        for stored, direction, code in ((1, "right", 6), (6, "right", 3), (1, "left", 8),
                                        (8, "left", 3), (2, "right", 5), (3, "180", 1),
                                        (0, "right", 6), (9, "right", 6)):
            with self.subTest(stored=stored, direction=direction):
                self.sql("UPDATE photos SET orientation = ? WHERE id = ?", (stored, self.pho))
                self.assertEqual(self.turn(direction, skipHistory=True)["newOrientation"], code)

    def test_active_crop_carried_into_the_turned_picture(self):
        for direction, (x, y, w, h), (sw, sh) in (
                ("right", (850, 100, 300, 400), (1200, 1600)),
                ("left", (50, 1100, 300, 400), (1200, 1600)),
                ("180", (1100, 850, 400, 300), (1600, 1200)),
                ("up", (100, 50, 400, 300), (1200, 1600))):
            with self.subTest(direction=direction):
                pho = self.import_jpeg(1600, 1200)
                self.bridge.call("photo_apply_crop", {"params": {
                    "photoId": pho, "x": 100, "y": 50, "width": 400, "height": 300,
                    "sourceWidth": 1600, "sourceHeight": 1200}})
                answer = self.turn(direction, pho)
                self.assertTrue(answer["cropCleared"])
                self.assertEqual((answer["width"], answer["height"]), (sw, sh))
                rows = self.rows("SELECT sequence, edit_type, parameter_path, parameter_value, "
                                 "event_id FROM photo_adjustments_history WHERE photo_id = '%s' "
                                 "ORDER BY sequence" % pho)
                self.assertEqual([(r["sequence"], r["edit_type"]) for r in rows],
                                 [(0, "crop"), (1, "orientation90")])
                self.assertEqual(rows[0]["parameter_value"], json.dumps(
                    {"height": float(h), "rotationAngle": 0.0, "sourceHeight": sh,
                     "sourceWidth": sw, "width": float(w), "x": float(x), "y": float(y)},
                    separators=(",", ":")))
                self.assertIsNone(rows[0]["parameter_path"])
                self.assertEqual(rows[0]["event_id"], "local-repair")
                crop = self.photo(pho, "cumulative_crop_x", "cumulative_crop_y",
                                  "cumulative_crop_width", "cumulative_crop_height")
                self.assertEqual(tuple(crop.values()), (x, y, w, h))
                self.assertEqual(self.cursor(pho), 1)

    def test_unreadable_proxy_changes_nothing(self):
        self.bridge.call("photo_apply_crop", {"params": {
            "photoId": self.pho, "x": 10, "y": 10, "width": 400, "height": 300,
            "sourceWidth": 1600, "sourceHeight": 1200}})
        proxy = self.proxy_file(self.pho)
        subprocess.run([CONVERT, "-size", "16x16", "xc:red", "png:" + proxy], check=True)
        digest = sha256(proxy)
        row_before = self.rows("SELECT * FROM photos WHERE id = '%s'" % self.pho)
        history_before = self.rows("SELECT * FROM photo_adjustments_history WHERE photo_id = '%s'"
                                   % self.pho)
        with self.assertRaises(CommandError) as e:
            self.turn("right")
        self.assertTrue(str(e.exception).startswith("Erreur décodage proxy JPEG: "), e.exception)
        self.assertEqual(sha256(proxy), digest)
        self.assertEqual(self.rows("SELECT * FROM photos WHERE id = '%s'" % self.pho), row_before)
        self.assertEqual(self.rows("SELECT * FROM photo_adjustments_history WHERE photo_id = '%s'"
                                   % self.pho), history_before)
        self.assertEqual(os.listdir(os.path.dirname(proxy)).count(os.path.basename(proxy)), 1)
        self.assertFalse([f for f in os.listdir(os.path.dirname(proxy)) if f.endswith(".tmp")])

    def test_turn_histories(self):
        adj = "adjustment"
        cases = [
            # rows, cursor, skipHistory, history after, cursor after, cropCleared
            ([adj, "crop", adj, adj, adj], 2, False,
             [adj, adj, "crop", "orientation90"], 3, True),
            ([adj] * 5, 2, False, [adj, adj, adj, "orientation90"], 3, False),
            ([adj, "crop", adj], 2, True, [adj, "crop", adj], 2, False),
        ]
        for rows, cursor, skip, after, cursor_after, cleared in cases:
            with self.subTest(rows=rows, cursor=cursor, skip=skip):
                pho = self.import_jpeg(320, 240)
                self.set_history(rows, cursor, pho, crop={"x": 10, "y": 10, "width": 100,
                                                          "height": 80})
                answer = self.turn("right", pho, skipHistory=skip)
                self.assertEqual(answer["cropCleared"], cleared)
                self.assertEqual([t for _, t in self.history(pho)], after)
                self.assertEqual([s for s, _ in self.history(pho)], list(range(len(after))))
                self.assertEqual(self.cursor(pho), cursor_after)
                if skip:
                    self.assertIsNotNone(self.photo(pho, "cumulative_crop_width")[
                        "cumulative_crop_width"])

        pho = self.import_jpeg(320, 240)
        self.set_history(["crop"], 0, pho, crop={"x": 1, "y": 1, "width": 0, "height": 80})
        self.assertTrue(self.turn("left", pho)["cropCleared"])
        self.assertEqual(self.history(pho), [(0, "orientation90")])


class CropRemovalTest(HistoryCatalog):
    """photo_clear_crop and photo_remove_last_transform on the histories of their cases."""

    def test_clear_crop(self):
        adj = "adjustment"
        for rows, cursor, answer, after in (
                ([adj, "crop", adj, "straighten", adj], 2, 1, [adj, adj, adj]),
                ([], -1, -1, []),
                ([(adj, 0), (adj, 2), (adj, 5)], 5, 2, [adj, adj, adj]),
                ([(adj, 0), (adj, 2), (adj, 5)], 2, 1, [adj, adj, adj])):
            with self.subTest(rows=rows, cursor=cursor):
                pho = self.import_jpeg(320, 240)
                self.set_history(rows, cursor, pho)
                self.sql("UPDATE photos SET cumulative_crop_x = 1, cumulative_crop_y = 1, "
                         "cumulative_crop_width = 9, cumulative_crop_height = 9, "
                         "cumulative_crop_rotation = 2, baked_transforms = '{\"crop\":true}' "
                         "WHERE id = ?", (pho,))
                self.assertEqual(self.bridge.call("photo_clear_crop", {"photoId": pho}), answer)
                self.assertEqual(self.history(pho), list(enumerate(after)))
                self.assertEqual(self.cursor(pho), answer)
                crop = self.photo(pho, "cumulative_crop_x", "cumulative_crop_width",
                                  "cumulative_crop_rotation", "baked_transforms")
                self.assertEqual(crop, {"cumulative_crop_x": None, "cumulative_crop_width": None,
                                        "cumulative_crop_rotation": None,
                                        "baked_transforms": "{}"})
                snapshot = self.rows("SELECT edit_type, parameter_path, parameter_value FROM "
                                     "photo_edit_events WHERE photo_id = '%s' AND kind = "
                                     "'snapshot'" % pho)
                self.assertEqual(len(snapshot), 1)
                self.assertIsNone(snapshot[0]["edit_type"])
                self.assertIsNone(snapshot[0]["parameter_path"])
                self.assertEqual(json.loads(snapshot[0]["parameter_value"]),
                                 [{"editType": t, "parameterPath": t, "parameterValue": "1"}
                                  for t in after])

    def test_remove_last_transform(self):
        adj = "adjustment"
        for rows, cursor, answer, after in (
                ([adj, "crop", adj], 2, ("crop", 1, False), [adj, adj]),
                (["crop", "straighten"], 1, ("straighten", 0, True), ["crop"]),
                (["flip", adj, "rotation"], 1, ("flip", 0, False), [adj, "rotation"]),
                (["crop", adj], -1, (None, -1, False), ["crop", adj]),
                ([adj, adj, "rotation"], 1, (None, 1, False), [adj, adj, "rotation"]),
                ([adj, "orientation90"], 1, ("orientation90", 0, False), [adj])):
            with self.subTest(rows=rows, cursor=cursor):
                pho = self.import_jpeg(320, 240)
                self.set_history(rows, cursor, pho)
                geometry = self.photo(pho, "cumulative_crop_x", "orientation", "width", "height")
                got = self.bridge.call("photo_remove_last_transform", {"photoId": pho})
                self.assertEqual(list(got), ["removedType", "newSequence", "hasRemainingCrop"])
                self.assertEqual(tuple(got.values()), answer)
                self.assertEqual(self.history(pho), list(enumerate(after)))
                self.assertEqual(self.cursor(pho), answer[1])
                self.assertEqual(self.photo(pho, "cumulative_crop_x", "orientation", "width",
                                            "height"), geometry)

if __name__ == "__main__":
    unittest.main()
