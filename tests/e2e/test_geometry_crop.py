"""Crops through the real program: imported JPEGs (oriented with exiftool) and a DNG through the
real RAW decoder, rows read with the sqlite3 program."""
import os
import re
import subprocess
import unittest

import dng_fixtures
import numpy
from geometry_fixtures import GeometryCatalog, make_jpeg
from zelvio_client import CommandError

CROP_COLUMNS = ("cumulative_crop_x", "cumulative_crop_y", "cumulative_crop_width",
                "cumulative_crop_height", "cumulative_crop_rotation")


class CropTest(GeometryCatalog):

    @classmethod
    def set_up_catalog(cls):
        super().set_up_catalog()
        cls.landscape = cls.import_jpeg(6000, 4500)
        cls.portrait = cls.import_jpeg(4500, 6000, orientation=6)

    def crop(self, pho, x, y, w, h, frame=(1600, 1200), **extra):
        params = {"photoId": pho, "x": x, "y": y, "width": w, "height": h,
                  "sourceWidth": frame[0] if frame else None,
                  "sourceHeight": frame[1] if frame else None}
        params.update(extra)
        return self.bridge.call("photo_apply_crop", {"params": params})

    def cumulative(self, pho):
        row = self.photo(pho, *CROP_COLUMNS)
        return tuple(row[c] for c in CROP_COLUMNS)

    def test_crops_and_refusals(self):
        L, P = self.landscape, self.portrait
        self.assertEqual(self.photo(L, "width", "height"), {"width": 1600, "height": 1200})
        self.assertEqual(self.photo(P, "width", "height", "orientation"),
                         {"width": 1600, "height": 1200, "orientation": 6})
        box = "1600x1200"
        cases = [
            # photo, crop, extra params, expected cumulative crop or refusal
            (L, (100, 50, 1000, 800), {}, (375, 187.5, 3750, 3000, 0)),
            (P, (100, 50, 1000, 800), {}, (375, 187.5, 3750, 3000, 0)),
            # A second crop on the whole proxy replaces the first one.
            (L, (0, 0, 800, 600), {"rotationAngle": 3}, (0, 0, 3000, 2250, 3)),
            (L, (-1, -1, 1602, 1202), {}, (-3.75, -3.75, 6007.5, 4507.5, 0)),
            (L, (-2, 0, 100, 100), {},
             "CROP_OUT_OF_FRAME: rect (-2, 0, 100x100) hors du cadre " + box),
            (L, (0, 0, 1600, 1200), {"frame": (1600, 1199)},
             "CROP_FRAME_MISMATCH: cadre reçu 1600x1199 ≠ proxy local 1600x1200 (fiche 1600x1200)"),
            (L, (0, 0, 5000, 100), {"padOutside": True},
             "CROP_PAD_TOO_LARGE: rect 5000x100 plus de 3 fois le cadre " + box),
            (L, (1600, 0, 100, 100), {"padOutside": True},
             "CROP_OUT_OF_FRAME: rect (1600, 0, 100x100) sans zone commune avec le cadre " + box),
            (L, (0, 0, 0, 100), {"padOutside": True}, "CROP_OUT_OF_FRAME: rect vide (0x100)"),
            (L, (0, 0, 100, 100), {"frame": None},
             "CROP_SOURCE_REQUIRED: dimensions du cadre source manquantes"),
            # Straightened by 5°, the crop lives in the turned box 1699 x 1335.
            (L, (0, 0, 1699, 1335), {"rotationAngle": 5, "editType": "straighten"},
             (0, 0, 6371.25, 5006.25, 5)),
            (L, (0, 0, 1701, 1335), {"rotationAngle": 5},
             "CROP_OUT_OF_FRAME: rect (0, 0, 1701x1335) hors du cadre 1699x1335"),
            # Within a tenth of a degree the frame itself is the box.
            (L, (-1, -1, 1602, 1202), {"rotationAngle": 0.05},
             (-3.75, -3.75, 6007.5, 4507.5, 0.05)),
        ]
        for pho, (x, y, w, h), extra, expected in cases:
            with self.subTest(photo=pho, crop=(x, y, w, h), extra=extra):
                extra = dict(extra)
                frame = extra.pop("frame", (1600, 1200))
                before = self.cumulative(pho)
                if isinstance(expected, str):
                    with self.assertRaises(CommandError) as e:
                        self.crop(pho, x, y, w, h, frame=frame, **extra)
                    self.assertEqual(str(e.exception), expected)
                    self.assertEqual(self.cumulative(pho), before)
                else:
                    seq = self.crop(pho, x, y, w, h, frame=frame, **extra)
                    self.assertEqual(self.history(pho)[-1][0], seq)
                    for got, want in zip(self.cumulative(pho), expected):
                        self.assertAlmostEqual(got, want, places=6)

        # The original's size was read from the file on the first crop and kept.
        self.assertEqual(self.photo(L, "original_width", "original_height"),
                         {"original_width": 6000, "original_height": 4500})
        self.assertEqual(self.photo(P, "original_width", "original_height"),
                         {"original_width": 4500, "original_height": 6000})
        rows = self.rows("SELECT parameter_path, parameter_value, edit_type, edit_category FROM "
                         "photo_adjustments_history WHERE photo_id = '%s' ORDER BY sequence" % L)
        self.assertEqual(rows[0], {
            "parameter_path": "crop", "edit_type": "crop", "edit_category": "destructive",
            "parameter_value": '{"height":800,"refHeight":1200,"refWidth":1600,'
                               '"rotationAngle":0.0,"width":1000,"x":100,"y":50}'})
        self.assertEqual([(r["parameter_path"], r["edit_type"]) for r in rows][-2],
                         ("straighten", "straighten"))
        state = self.photo(L, "baked_transforms", "proxy_generation")
        self.assertEqual(state["baked_transforms"], '{"crop":true}')
        self.assertEqual(state["proxy_generation"], 1 + sum(
            1 for p, _, _, e in cases if p == L and not isinstance(e, str)))

    def test_legacy_composition_and_repaired_row(self):
        legacy = self.import_jpeg(2000, 1500)
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked', original_width = 8000, "
                 "original_height = 6000, cumulative_crop_x = 1000, cumulative_crop_y = 500, "
                 "cumulative_crop_width = 3200, cumulative_crop_height = 2400 WHERE id = ?",
                 (legacy,))
        make_jpeg(self.proxy_file(legacy), 2000, 1500)
        self.sql("UPDATE photos SET width = 2000, height = 1500 WHERE id = ?", (legacy,))
        self.bridge.call("photo_apply_crop", {"params": {
            "photoId": legacy, "x": 100, "y": 100, "width": 800, "height": 600,
            "sourceWidth": 1600, "sourceHeight": 1200}})
        self.assertEqual(self.cumulative(legacy), (1200, 700, 1600, 1200, 0))

        stale = self.import_jpeg(1600, 1066)
        self.sql("UPDATE photos SET height = 1067 WHERE id = ?", (stale,))
        self.bridge.call("photo_apply_crop", {"params": {
            "photoId": stale, "x": 0, "y": 0, "width": 800, "height": 533,
            "sourceWidth": 1600, "sourceHeight": 1066}})
        self.assertEqual(self.photo(stale, "width", "height"), {"width": 1600, "height": 1066})

    def test_raw_original_scaled_to_the_decoder_size(self):
        path = os.path.join(self.inbox, "shot.dng")
        dng_fixtures.write_cfa_dng(path, numpy.full((1600, 2400), 2000, dtype=numpy.uint16),
                                   white=4095)
        pho = self.import_files([path])[0]
        out = subprocess.run(["raw-identify", "-v", path], check=True, capture_output=True,
                             text=True).stdout
        raw_w, raw_h = map(int, re.search(r"Image size:\s+(\d+) x (\d+)", out).groups())
        self.sql("UPDATE photos SET original_width = NULL, original_height = NULL WHERE id = ?",
                 (pho,))
        size = self.photo(pho, "width", "height")
        self.assertLess(size["width"], raw_w)
        self.bridge.call("photo_apply_crop", {"params": {
            "photoId": pho, "x": 100, "y": 40, "width": 800, "height": 500,
            "sourceWidth": size["width"], "sourceHeight": size["height"]}})
        self.assertEqual(self.photo(pho, "original_width", "original_height"),
                         {"original_width": raw_w, "original_height": raw_h})
        s = raw_w / size["width"]
        for got, want in zip(self.cumulative(pho), (100 * s, 40 * s, 800 * s, 500 * s, 0)):
            self.assertAlmostEqual(got, want, places=6)


if __name__ == "__main__":
    unittest.main()
