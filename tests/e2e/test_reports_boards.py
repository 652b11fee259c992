"""Composite boards and their previews through the real program: the board's JPEG is read back
with Pillow, identify and exiftool; its queue item and events are followed through the bridge."""
import io
import json
import os
import subprocess
import time

from PIL import Image

from zelvio_client import CatalogTestCase


def jpeg_bytes(w, h, colour):
    buf = io.BytesIO()
    Image.new("RGB", (w, h), colour).save(buf, "JPEG", quality=95, subsampling=0)
    return buf.getvalue()


BOARD_ERR = "invalid args `input` for command `composite_board_export`: "


class BoardsTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Martin", "prenom": "Anne"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "B"}})

    def photo(self, pho, w, h, colour):
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        proxy = os.path.join(self.catalog, base, "proxy", pho + ".jpg")
        os.makedirs(os.path.dirname(proxy), exist_ok=True)
        with open(proxy, "wb") as f:
            f.write(jpeg_bytes(w, h, colour))
        self.sql("INSERT INTO photos (id, session_id, proxy_path, original_filename, width, height) "
                 "VALUES (?, ?, ?, ?, ?, ?)", (pho, self.sid, base + "/proxy/" + pho + ".jpg",
                                               pho + ".jpg", w, h))
        return pho

    def out(self, *parts):
        return os.path.join(self.root, "boards", *parts)

    def wait_item(self, item_id, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            items = [i for i in self.call("export_queue_list") if i["id"] == item_id]
            if items and items[0]["status"] in ("completed", "failed"):
                return items[0]
            time.sleep(0.05)
        raise AssertionError("board not finished")

    def events_of(self, item_id):
        return [(e["event"], e["payload"]) for e in list(self.bridge.all_events)
                if e["event"] in ("export_status", "export_progress")
                and e["payload"]["queueItemId"] == item_id]

    def assertColour(self, got, want, tol=12):
        self.assertTrue(all(abs(a - b) <= tol for a, b in zip(got, want)), (got, want))

    def test_board_layout_file_and_events(self):
        self.photo("red", 300, 200, (255, 0, 0))
        self.photo("blue", 200, 200, (0, 0, 255))
        board = {
            "outputWidth": 1000, "outputHeight": 600, "cols": 2, "background": " ##FFFFFF ",
            "separator": {"widthPx": 10, "color": "#00ff00"},
            "reserveTop": 100, "topBandColor": "#0000ff", "reserveBottom": 50,
            "bottomBandColor": "ff00ff", "bandLinePx": 4, "bandLineColor": "#ffff00",
            "captionBand": 0.1, "captionBackground": "#333333", "captionSlots": [0],
            "slots": [{"index": 0, "photoId": "red"}, {"index": 1, "photoId": "blue", "fit": "cover"},
                      {"index": 1, "photoId": "nobody"}],
            "texts": [{"text": "Suivi", "x": 0.1, "y": 0.92, "w": 0.3, "h": 0.07, "color": "#000000"},
                      {"text": "   "}],
        }
        item_id = self.call("composite_board_export", {"input": {
            "board": board, "quality": 100, "outputFolder": self.out("new", "folder"),
            "filename": "a:b/c", "recipeId": "r-absent"}})
        item = self.wait_item(item_id)
        path = self.out("new", "folder", "a_b_c.jpg")
        self.assertEqual((item["status"], item["outputPath"], item["progress"]), ("completed", path, 100))
        self.assertEqual((item["photoId"], item["photoName"], item["recipeId"], item["recipeName"]),
                         ("composite", "Planche", "r-absent", "Composition"))
        events = self.events_of(item_id)
        self.assertEqual(events[0], ("export_status", {"queueItemId": item_id, "status": "processing",
                                                       "errorMessage": None, "outputPath": None}))
        progress = [p["progress"] for e, p in events if e == "export_progress"]
        self.assertEqual((progress[0], progress[-1]), (5, 100))
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(events[-1][0], "export_status")
        self.assertEqual(events[-1][1]["status"], "completed")
        self.assertEqual([e for e, p in events if e == "export_status"].count("export_status"), 2)

        img = Image.open(path).convert("RGB")
        self.assertEqual(img.size, (1000, 600))
        px = img.getpixel
        cases = [
            ((500, 50), (0, 0, 255)),     # top band
            ((500, 97), (255, 255, 0)),   # line along the top band's lower edge (rows 96..99)
            ((500, 300), (0, 255, 0)),    # separator between x = 495 and 504
            ((247, 300), (255, 0, 0)),    # red photo, contained, centred in its 405-row area
            ((247, 110), (255, 255, 255)),  # above it, the background
            ((247, 530), (51, 51, 51)),   # caption band, rows 505..549 of cell 0
            ((750, 300), (0, 0, 255)),    # blue photo covering cell 1
            ((750, 530), (0, 0, 255)),    # no caption band on cell 1
            ((500, 551), (255, 255, 0)),  # line along the bottom band's upper edge
            ((900, 580), (255, 0, 255)),  # bottom band
        ]
        for xy, want in cases:
            with self.subTest(xy=xy):
                self.assertColour(px(xy), want)
        texts = [px((x, y)) for x in range(100, 400) for y in range(553, 595)]
        self.assertTrue(any(max(p) < 100 for p in texts), "the text was not drawn")

        sampling = subprocess.run(["identify", "-format", "%[jpeg:sampling-factor]", path],
                                  capture_output=True, text=True, check=True).stdout
        self.assertEqual(sampling, "1x1,1x1,1x1")
        tags = json.loads(subprocess.run(["exiftool", "-j", "-G1", "-EXIF:all", "-ICC_Profile:ProfileDescription",
                                          path], capture_output=True, text=True, check=True).stdout)[0]
        exif = {k: v for k, v in tags.items() if k.startswith("IFD")}
        self.assertEqual(exif, {"IFD0:Orientation": "Horizontal (normal)"})
        self.assertIn("sRGB", tags["ICC_Profile:ProfileDescription"])

    def test_reader_texts(self):
        ok = {"outputWidth": 10, "outputHeight": 10, "slots": []}
        cases = [
            ({"board": {"outputWidth": 1600}, "outputFolder": "o"}, "missing field `outputHeight`"),
            ({"board": {"outputWidth": 1, "outputHeight": 1}, "outputFolder": "o"}, "missing field `slots`"),
            ({"board": dict(ok, rows=2.0), "outputFolder": "o"}, "invalid type: floating point `2.0`, expected u64"),
            ({"board": dict(ok, rows=-1), "outputFolder": "o"}, "invalid value: integer `-1`, expected u64"),
            ({"board": dict(ok, outputWidth=4294967296), "outputFolder": "o"},
             "invalid value: integer `4294967296`, expected u32"),
            ({"board": dict(ok, separator={"widthPx": 2}), "outputFolder": "o"}, "missing field `color`"),
            ({"board": dict(ok, separator={"color": "#fff"}), "outputFolder": "o"}, "missing field `widthPx`"),
            ({"board": dict(ok, captionSlots=[1.5]), "outputFolder": "o"},
             "invalid type: floating point `1.5`, expected u64"),
            ({"board": dict(ok, slots=[{"photoId": "x"}]), "outputFolder": "o"}, "missing field `index`"),
            ({"board": dict(ok, slots=[{"index": 0, "fit": None}]), "outputFolder": "o"},
             "invalid type: null, expected a string"),
            ({"board": dict(ok, slots=[[]]), "outputFolder": "o"},
             "invalid length 0, expected struct CompositeSlot with 9 elements"),
            ({"board": dict(ok, slots=[{"index": 0, "anonymize": True, "eyeRegions": [[0, 0, 1]]}]),
              "outputFolder": "o"}, "invalid length 3, expected struct NormRect with 4 elements"),
            ({"board": dict(ok, slots=[{"index": 0, "manualRegions": [{"x": 0, "y": 0, "w": 1}]}]),
              "outputFolder": "o"}, "missing field `h`"),
            ({"board": dict(ok, texts=None), "outputFolder": "o"}, "invalid type: null, expected a sequence"),
            ({"board": dict(ok, background=None), "outputFolder": "o"}, "invalid type: null, expected a string"),
            ({"board": ok, "outputFolder": "o", "quality": 90.5}, "invalid type: floating point `90.5`, expected i32"),
            ({"board": ok, "outputFolder": "o", "recipeId": None}, "invalid type: null, expected a string"),
            ({"board": ok, "outputFolder": "o", "watermark": {"type": "text"}}, "missing field `enabled`"),
            ({"board": "x", "outputFolder": "o"}, 'invalid type: string "x", expected struct CompositeBoard'),
            ([ok, "", None, "o", None, None, 1], "invalid length 7, expected fewer elements in array"),
            ([[10, 10, 1, 2, "#fff", None], "", None, "o"],
             "invalid length 6, expected struct CompositeBoard with 18 elements"),
        ]
        for value, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(self.error("composite_board_export", {"input": value}), BOARD_ERR + reason)
        before = len(self.call("export_queue_list"))
        self.assertEqual(self.error("composite_board_export", {"input": {
            "board": dict(ok, slots=[{"index": 0, "photoId": "ghost"}, {"index": 1}]),
            "outputFolder": self.out("x"), "quality": None}}), "Aucune photo assignée à la planche")
        self.assertEqual(len(self.call("export_queue_list")), before)

    def test_oversized_board_fails_its_item(self):
        self.photo("small", 40, 30, (10, 20, 30))
        cases = [({"outputWidth": 70000, "outputHeight": 100}, "Planche trop grande: 70000 × 100, 2 cases"),
                 ({"outputWidth": 30000, "outputHeight": 20000}, "Planche trop grande: 30000 × 20000, 2 cases"),
                 ({"outputWidth": 100, "outputHeight": 100, "rows": 65, "cols": 64},
                  "Planche trop grande: 100 × 100, 4160 cases")]
        for board, message in cases:
            with self.subTest(message=message):
                item_id = self.call("composite_board_export", {"input": {
                    "board": dict(board, slots=[{"index": 0, "photoId": "small"}]),
                    "outputFolder": self.out("big")}})
                item = self.wait_item(item_id)
                self.assertEqual((item["status"], item["errorMessage"]), ("failed", message))
        self.assertFalse(os.path.exists(self.out("big", "planche.jpg")))

    def test_export_start_leaves_a_board_alone(self):
        for i in range(9):
            self.photo("g%d" % i, 1500, 1000, (20 * i, 100, 200))
        self.photo("single", 64, 48, (5, 5, 5))
        board = {"outputWidth": 3000, "outputHeight": 2000, "rows": 3, "cols": 3,
                 "slots": [{"index": i, "photoId": "g%d" % i} for i in range(9)]}
        board_id = self.call("composite_board_export", {"input": {"board": board, "outputFolder": self.out("race")}})
        recipe = self.call("export_recipe_create", {"input": {"name": "R"}})["id"]
        job = self.call("export_start", {"input": {"photoIds": ["single"], "recipeIds": [recipe],
                                                   "outputFolder": self.out("race-export")}})
        self.assertTrue(job)
        item = self.wait_item(board_id)
        self.assertEqual(item["status"], "completed")
        statuses = [p["status"] for e, p in self.events_of(board_id) if e == "export_status"]
        self.assertEqual(statuses, ["processing", "completed"])

    def test_previews(self):
        self.photo("pv", 600, 400, (0, 128, 0))
        cache = os.path.join(self.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
        cases = [(100, 512, (512, 341)), (10000, 4096, (600, 400)), (None, 2048, (600, 400))]
        for max_size, size, dims in cases:
            with self.subTest(max_size=max_size):
                args = {"photoId": "pv"} if max_size is None else {"photoId": "pv", "maxSize": max_size}
                path = self.call("composition_preview", args)
                self.assertEqual(path, os.path.join(cache, "pv_cprev_-1_1_%d_v2.jpg" % size))
                self.assertEqual(Image.open(path).size, dims)
                self.assertEqual([f for f in os.listdir(cache) if f.startswith("pv_cprev_")],
                                 [os.path.basename(path)])
        mtime = os.stat(path).st_mtime_ns
        self.assertEqual(self.call("composition_preview", {"photoId": "pv"}), path)
        self.assertEqual(os.stat(path).st_mtime_ns, mtime)
        self.sql("UPDATE photos SET current_sequence = 7 WHERE id = 'pv'")
        edited = self.call("composition_preview", {"photoId": "pv"})
        self.assertEqual(os.path.basename(edited), "pv_cprev_7_1_2048_v2.jpg")
        self.assertEqual([f for f in os.listdir(cache) if f.startswith("pv_cprev_")], ["pv_cprev_7_1_2048_v2.jpg"])

        placeholder = self.call("composition_preview", {"photoId": "missing:vue:step-1", "maxSize": 512})
        self.assertEqual(Image.open(placeholder).size, (1600, 1067))
        self.assertEqual(self.error("composition_preview", {"photoId": "missing:vue"}),
                         "Photo introuvable: Query returned no rows")
        self.sql("INSERT INTO photos (id, session_id, proxy_path, original_filename) VALUES "
                 "('x/../../evil', ?, 'p.jpg', 'e.jpg')", (self.sid,))
        self.assertEqual(self.error("composition_preview", {"photoId": "x/../../evil"}),
                         "Identifiant de photo invalide : x/../../evil")
        self.sql("INSERT INTO photos (id, session_id, original_filename) VALUES ('bare', ?, 'b.jpg')",
                 (self.sid,))
        self.assertEqual(self.error("composition_preview", {"photoId": "bare"}),
                         "Aucun fichier source pour cette photo")
