"""The cross-patient gallery through the real program: search parameters, filters, sort and
paging, photo rows, filter statistics and reference photos, on a small catalogue made with the
real commands and completed with the sqlite3 program."""
import base64
import json
import os
import unittest

from gallery_fixture import PARAM_KEYS, cache_thumbnails_dir, call_json_text, q, sqlite_cli
from zelvio_client import CatalogTestCase

# A real 16 x 8 baseline JPEG.
JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERX"
    "RTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/wAALCAAIABABAREA/8QAFQABAQAAAAAAAAAAAAAAAAAAAAH/xAAUEAEA"
    "AAAAAAAAAAAAAAAAAAAA/9oACAEBAAA/AIP/2Q==")

VISIBLE = ["g1", "g2", "g3", "g4", "g5", "g6", "g7"]
ARGS_ERROR = "invalid args `params` for command `gallery_search`: "


class GallerySearchTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        call = cls.bridge.call
        patient = lambda nom, prenom, **more: call(
            "patient_create", {"params": dict({"nom": nom, "prenom": prenom}, **more)})
        session = lambda pid, title=None: call(
            "session_create", {"params": {"patientId": pid, "title": title}})
        cls.pa = patient("Martin", "Jean")
        cls.pb = patient("Zola", "alain", externalSystem="external")
        cls.pc = patient("Martin", "Élodie")
        cls.pd = patient("Demo", "Patient", isDemo=True)
        cls.pt = patient("Trash", "Gone")
        sa1, sa2, sa3 = session(cls.pa, "Bilan"), session(cls.pa, "Planches patient"), \
            session(cls.pa, "Contrôle")
        sb1, sc1, sd1, st1 = session(cls.pb), session(cls.pc, "Suivi"), session(cls.pd, "Démo"), \
            session(cls.pt, "Ancienne")
        raw = os.path.join(cls.catalog, "media", "g1.jpg")
        with open(raw, "wb") as f:
            f.write(JPEG)
        with open(os.path.join(cls.catalog, "media", "g2.unknownext"), "wb") as f:
            f.write(JPEG)
        cache = cache_thumbnails_dir(cls.app)
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "g1-cached.jpg"), "wb") as f:
            f.write(JPEG)
        cols = ("id, session_id, created_at, captured_at_exif, rating, pick_status, color_label, "
                "original_filename, thumb_path, proxy_path, raw_path, cached_thumbnail_path, "
                "notes, is_reference, sync_status")
        rows = [
            ("g1", sa1, "2024-01-10 09:00:00", "2024-01-10T08:00:00", 5, "'pick'", "'red'",
             "IMG_1.jpg", "media/t1.jpg", "/abs/p1.jpg", "media/g1.jpg", "'g1-cached.jpg'",
             "NULL", 0),
            ("g2", sa1, "2024-01-11 10:00:00", None, "NULL", "NULL", "NULL", "a%b.jpg",
             "C:\\t\\g2.jpg", "", "media/g2.unknownext", "NULL", "'   '", 0),
            ("g3", sa1, "2024-01-11 12:00:00", "2024-01-09T07:00:00", 3, "'reject'", "'blue'",
             "a_b.jpg", "\\\\srv\\g3.jpg", None, None, "'removed.jpg'", "NULL", 0),
            ("g4", sb1, "2024-02-01 08:00:00", "2024-02-01T08:00:00", 4, "'pick'", "'red'",
             "a\\b.jpg", "", None, None, "NULL", "NULL", 0),
            ("g5", sb1, "2024-02-02 08:00:00", None, 0, "'pending'", "'none'", "axb.jpg", None,
             None, None, "NULL", "NULL", 2),
            ("g6", sc1, "2024-03-01 08:00:00", "2024-03-01T09:00:00", 2, "NULL", "NULL", "c.jpg",
             "/abs/t6.jpg", None, None, "NULL", "'  '", 0),
            ("g7", sd1, "2024-03-05 08:00:00", None, 1, "NULL", "NULL", "demo.jpg", None, None,
             None, "NULL", "'vue'", 0),
            # Never listed nor counted: trashed photo, boards session, trashed session and patient.
            ("x-trashed", sa1, "2024-04-01 08:00:00", None, 5, "'pick'", "'red'", "trash.jpg",
             None, None, None, "NULL", "NULL", 1),
            ("x-planche", sa2, "2024-04-01 08:00:00", None, 5, "'pick'", "'red'", "pl.jpg", None,
             None, None, "NULL", "NULL", 0),
            ("x-session", sa3, "2024-04-01 08:00:00", None, 5, "'pick'", "'red'", "se.jpg", None,
             None, None, "NULL", "NULL", 0),
            ("x-patient", st1, "2024-04-01 08:00:00", None, 5, "'pick'", "'red'", "pa.jpg", None,
             None, None, "NULL", "NULL", 0),
        ]
        lit = lambda v: "NULL" if v is None else q(v)
        script = []
        for (pid, sid, created, exif, rating, pick, color, name, thumb, proxy, raw_p, cached,
             notes, ref) in rows:
            script.append(
                "INSERT INTO photos (%s) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, "
                "%s, %s, 'synced');" % (cols, q(pid), q(sid), q(created), lit(exif), rating, pick,
                                        color, q(name), lit(thumb), lit(proxy), lit(raw_p),
                                        cached, notes, ref))
        script += [
            "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'x-trashed';",
            "UPDATE sessions SET deleted_at = datetime('now') WHERE id = %s;" % q(sa3),
            "UPDATE patients SET deleted_at = datetime('now') WHERE id = %s;" % q(cls.pt),
            "UPDATE sessions SET specialty_id = 'spec_ortho', class_ids = '[\"c1\",\"c2\"]' "
            "WHERE id = %s;" % q(sa1),
            "UPDATE sessions SET specialty_id = 'spec_paro', class_ids = '[\"c1\",\"c1\"]' "
            "WHERE id = %s;" % q(sb1),
            "UPDATE sessions SET class_ids = 'pas du json' WHERE id = %s;" % q(sc1),
            "INSERT INTO hashtags (id, label) VALUES ('h1', 'sourire'), ('h2', 'bilan');",
            "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES ('g1', 'h1'), ('g2', 'h1'),"
            " ('g3', 'h1'), ('g1', 'h2'), ('g4', 'h2'), ('x-trashed', 'h1');",
            "INSERT INTO custom_labels (id, label_text) VALUES ('lbl_user', 'Vue perso');",
            "UPDATE photos SET label_id = 'lbl_portrait_face' WHERE id IN ('g1', 'g4');",
            "UPDATE photos SET label_id = 'lbl_user' WHERE id = 'g6';",
            "INSERT INTO photo_tags (id, photo_id, tag_id) SELECT 'pt1', 'g3', id FROM tags "
            "WHERE code = 'arch.upper';",
            "INSERT INTO photo_tags (id, photo_id, tag_id) SELECT 'pt2', 'g5', id FROM tags "
            "WHERE code = 'quality.focus_sharp';",
            "INSERT INTO shooting_scenarios (id, name) VALUES ('scn', 'Bilan ortho');",
            "INSERT INTO shooting_scenario_steps (id, scenario_id, name) VALUES "
            "('stp', 'scn', 'Face');",
            "UPDATE photos SET scenario_step_id = 'stp' WHERE id = 'g6';",
        ]
        sqlite_cli(os.path.join(cls.catalog, "catalog.db"), "\n".join(script))

    def cli(self, script):
        return sqlite_cli(os.path.join(self.catalog, "catalog.db"), script)

    def search(self, **params):
        return self.call("gallery_search", {"params": params})

    def ids(self, **params):
        return [p["id"] for p in self.search(**params)["photos"]]

    # ---- parameters ----

    def test_params_accepted_and_refused(self):
        accepted = [
            ("{}", VISIBLE),
            (json.dumps([None] * 21), VISIBLE),
            (json.dumps(["martin"] + [None] * 15 + [2, None, None, None, None]), ["g2", "g6"]),
            ('{"limit":20,"ratings":[]}', VISIBLE),
            ('{"SearchText":"zzz","searchTxt":"zzz","extra":{"a":[1]}}', VISIBLE),
            ('{"patientIds":null,"excludeDemo":false}', VISIBLE),
        ]
        for text, expected in accepted:
            with self.subTest(params=text):
                msg = call_json_text(self.bridge, "gallery_search", '{"params":%s}' % text)
                self.assertIn("ok", msg, msg)
                self.assertEqual(sorted(p["id"] for p in msg["ok"]["photos"]), sorted(expected))
        refused = [
            (json.dumps([None] * 20), "invalid length 20"),
            (json.dumps([None] * 22), "invalid length 22"),
            ('{"limit":20.0}', "invalid type: floating point `20"),
            ('{"limit":1e2}', "invalid type: floating point `100"),
            ('{"limit":%d}' % 2 ** 31, "invalid value: integer `2147483648`"),
            ('{"ratings":[1,null]}', "invalid type: null"),
            ('{"excludeDemo":"true"}', 'invalid type: string "true"'),
            ('{"patientIds":["a",3]}', "invalid type: integer `3`"),
            ("null", "invalid type: null"),
            ('"x"', 'invalid type: string "x"'),
        ]
        for text, reason in refused:
            with self.subTest(params=text):
                msg = call_json_text(self.bridge, "gallery_search", '{"params":%s}' % text)
                self.assertIn("err", msg, msg)
                self.assertTrue(msg["err"].startswith(ARGS_ERROR + reason), msg["err"])

    # ---- filters ----

    def test_filter_cases(self):
        cases = [
            ({}, VISIBLE),
            ({"searchText": "  "}, VISIBLE),
            ({"searchText": "martin"}, ["g1", "g2", "g3", "g6"]),
            ({"searchText": " ALAIN "}, ["g4", "g5"]),
            ({"searchText": "élodie"}, []),  # accented letters match in their own case only
            ({"searchText": "img_1"}, ["g1"]),
            ({"patientIds": [self.pb, "nobody"]}, ["g4", "g5"]),
            ({"patientIds": []}, VISIBLE),
            ({"dateFrom": "2024-02-01 08:00:00"}, ["g4", "g5", "g6", "g7"]),
            ({"dateTo": "2024-01-11"}, ["g1"]),  # a bare date stops before that day's times
            ({"dateFrom": "2024-01-11", "dateTo": "2024-02-01 08:00:00"}, ["g2", "g3", "g4"]),
            ({"capturedDay": " 2024-01-11 "}, ["g2"]),
            ({"capturedDay": "2024-01-09"}, ["g3"]),
            ({"capturedDay": "2024-01"}, []),  # only a whole day matches: a month finds nothing
            ({"capturedDay": "2024/01/11"}, []),
            ({"pickStatus": ["pending"]}, ["g2", "g5", "g6", "g7"]),
            ({"pickStatus": ["pick", "reject"]}, ["g1", "g3", "g4"]),
            ({"ratings": [0]}, ["g2", "g5"]),
            ({"ratings": [4, 5], "minRating": 1}, ["g1", "g4"]),
            ({"ratings": [], "minRating": 3}, ["g1", "g3", "g4"]),
            ({"maxRating": 1}, ["g2", "g5", "g7"]),
            ({"minRating": 2, "maxRating": 3}, ["g3", "g6"]),
            ({"colorLabels": ["none"]}, ["g2", "g5", "g6", "g7"]),
            ({"labelIds": ["lbl_portrait_face", "lbl_user"]}, ["g1", "g4", "g6"]),
            ({"photoIds": ["g3", "x-trashed", "nope"]}, ["g3"]),
            ({"hashtagIds": ["h1"]}, ["g1", "g2", "g3"]),
            ({"hashtagIds": ["h1", "h2"]}, ["g1"]),
            ({"hashtagIds": ["h1", "h1"]}, []),  # the count bound is the list's length
            ({"tagCodes": ["arch.upper", "region.anterior"]}, ["g3"]),
            ({"specialtyIds": ["spec_paro"]}, ["g4", "g5"]),
            ({"classIds": ["c1"]}, ["g1", "g2", "g3", "g4", "g5"]),
            ({"classIds": ["c1", "c2"]}, ["g1", "g2", "g3"]),
            ({"classIds": ["c2", "  "]}, ["g1", "g2", "g3"]),
            ({"classIds": [" "]}, VISIBLE),
            ({"excludeDemo": True}, ["g1", "g2", "g3", "g4", "g5", "g6"]),
            ({"excludeDemo": False}, VISIBLE),
            ({"searchText": "a", "ratings": [3, 4], "excludeDemo": True}, ["g3", "g4"]),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                r = self.search(**params)
                self.assertEqual(sorted(p["id"] for p in r["photos"]), sorted(expected))
                self.assertEqual(r["totalCount"], len(expected))
                self.assertFalse(r["hasMore"])
        self.search(excludeDemo=True, ratings=[1], classIds=["c1", " "])
        self.app.wait_log("[gallery_search] exclude_demo=Some(true), conditions count=7")
        self.app.wait_log("[gallery_search] count_sql: SELECT COUNT(*) FROM photos p "
                          "INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat "
                          "ON s.patient_id = pat.id WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND "
                          "pat.deleted_at IS NULL AND COALESCE(s.title, '') NOT IN ('Planches "
                          "patient', 'Planches exportées') AND COALESCE(p.rating, 0) IN (?) AND "
                          "EXISTS (SELECT 1 FROM json_each((CASE WHEN json_valid(s.class_ids) "
                          "THEN s.class_ids ELSE '[]' END)) jc WHERE jc.value = ?) AND "
                          "COALESCE(pat.is_demo, 0) = 0")

    def test_search_text_is_literal_and_hostile_text_is_inert(self):
        for text, expected in (("%", ["g2"]), ("_", ["g1", "g3"]), ("\\", ["g4"]), ("a_b", ["g3"]),
                               ("a%b", ["g2"]), ("A\\B", ["g4"])):
            with self.subTest(text=text):
                self.assertEqual(self.ids(searchText=text), expected)
        before = self.cli("SELECT (SELECT COUNT(*) FROM photos), (SELECT COUNT(*) FROM patients),"
                          " (SELECT COUNT(*) FROM sessions);")
        hostile = "'; DROP TABLE photos; --"
        for params in ({"searchText": hostile}, {"patientIds": [hostile]},
                       {"sortBy": hostile, "sortOrder": hostile}, {"classIds": [hostile]},
                       {"tagCodes": [hostile]}, {"dateTo": hostile}):
            with self.subTest(params=params):
                self.search(**params)
        self.assertEqual(self.call("gallery_get_filter_stats", {"patientId": hostile})
                         ["totalPhotos"], 0)
        self.assertEqual(self.call("get_user_references", {"searchPatient": hostile}), [])
        self.assertEqual(self.cli("SELECT (SELECT COUNT(*) FROM photos), (SELECT COUNT(*) FROM "
                                  "patients), (SELECT COUNT(*) FROM sessions);"), before)
        self.assertEqual(self.cli("PRAGMA integrity_check;"), [["ok"]])

    # ---- sort and paging ----

    def test_sort_orders_and_ties(self):
        self.assertEqual(self.ids(), ["g7", "g6", "g5", "g4", "g2", "g1", "g3"])
        self.assertEqual(self.ids(sortOrder="asc"), ["g3", "g1", "g2", "g4", "g5", "g6", "g7"])
        self.assertEqual(self.ids(sortOrder="ASC"), self.ids())
        self.assertEqual(self.ids(sortBy="anything"), self.ids())
        # Equal ratings fall back to the photo id, ascending, in both directions.
        self.assertEqual(self.ids(sortBy="rating"), ["g1", "g4", "g3", "g6", "g7", "g2", "g5"])
        self.assertEqual(self.ids(sortBy="rating", sortOrder="asc"),
                         ["g2", "g5", "g7", "g6", "g3", "g4", "g1"])
        # "Martin Jean" before "Martin Élodie": names compare byte by byte.
        self.assertEqual(self.ids(sortBy="patient", sortOrder="asc"),
                         ["g7", "g1", "g2", "g3", "g6", "g4", "g5"])
        self.assertEqual(self.ids(sortBy="patient"), ["g4", "g5", "g6", "g1", "g2", "g3", "g7"])

    def test_paging(self):
        cases = [  # limit, offset, ids, hasMore
            (2, None, ["g7", "g6"], True),
            (2, 6, ["g3"], False),
            (2, 5, ["g1", "g3"], False),
            (0, None, [], True),
            (0, 7, [], False),
            (-5, None, [], True),  # a negative page size is an empty page, not "no limit"
            (3, -4, ["g7", "g6", "g5"], True),  # a negative offset counts as 0
            (None, 7, [], False),
            (1000, 100, [], False),
            (1000, None, ["g7", "g6", "g5", "g4", "g2", "g1", "g3"], False),
        ]
        for limit, offset, ids, more in cases:
            params = {k: v for k, v in (("limit", limit), ("offset", offset)) if v is not None}
            with self.subTest(params=params):
                r = self.search(**params)
                self.assertEqual([p["id"] for p in r["photos"]], ids)
                self.assertEqual(r["totalCount"], 7)
                self.assertIs(r["hasMore"], more)

    def test_an_absent_limit_is_a_page_of_100(self):
        sid = self.sql("SELECT id FROM sessions WHERE patient_id = ?", (self.pc,))[0][0]
        extra = ["zz-%03d" % i for i in range(120)]
        self.cli("\n".join(
            "INSERT INTO photos (id, session_id, created_at, original_filename, sync_status) "
            "VALUES (%s, %s, '2025-01-01 08:00:00', 'x.jpg', 'synced');" % (q(i), q(sid))
            for i in extra))
        try:
            total = len(VISIBLE) + len(extra)
            cases = [  # params, page length, hasMore
                ({}, 100, True),
                ({"offset": 100}, total - 100, False),
                ({"limit": 101}, 101, True),
            ]
            for params, length, more in cases:
                with self.subTest(params=params):
                    r = self.search(**params)
                    self.assertEqual(len(r["photos"]), length)
                    self.assertEqual(r["totalCount"], total)
                    self.assertIs(r["hasMore"], more)
        finally:
            self.cli("DELETE FROM photos WHERE id LIKE 'zz-%';")

    # ---- rows ----

    def test_rows_fields_paths_and_coalescing(self):
        rows = {p["id"]: p for p in self.search(limit=500)["photos"]}
        g2 = rows["g2"]
        self.assertEqual(list(g2), [
            "id", "sessionId", "patientId", "patientName", "patientType", "thumbPath",
            "cachedThumbnailPath", "proxyPath", "rawPath", "rating", "pickStatus", "colorLabel",
            "labelText", "capturedAt", "createdAt", "originalFilename", "sessionTitle",
            "sessionDate", "width", "height", "isReference", "orientation", "mimeType", "byteSize",
            "capturedAtExif", "originalWidth", "originalHeight", "cumulativeCropX",
            "cumulativeCropY", "cumulativeCropWidth", "cumulativeCropHeight", "proxyGeneration",
            "bakedTransforms", "exifJson", "lastEditedAt", "parentId", "hasMetadata",
            "scenarioStepName"])
        self.assertEqual((g2["rating"], g2["pickStatus"], g2["colorLabel"], g2["labelText"]),
                         (0, "pending", "none", None))
        self.assertEqual((g2["capturedAt"], g2["createdAt"], g2["capturedAtExif"]),
                         ("2024-01-11 10:00:00", "2024-01-11 10:00:00", None))
        self.assertEqual((g2["patientName"], g2["patientType"], g2["sessionTitle"]),
                         ("Martin Jean", "internal", "Bilan"))
        self.assertEqual(rows["g4"]["patientType"], "external")
        self.assertIsNone(rows["g4"]["sessionTitle"])
        # Paths: relative ones joined to the root, absolute and drive or share ones unchanged,
        # empty ones null; a cached thumbnail only when its file exists.
        cache = cache_thumbnails_dir(self.app)
        self.assertEqual((rows["g1"]["thumbPath"], rows["g1"]["proxyPath"],
                          rows["g1"]["rawPath"], rows["g1"]["cachedThumbnailPath"]),
                         (os.path.join(self.catalog, "media/t1.jpg"), "/abs/p1.jpg",
                          os.path.join(self.catalog, "media/g1.jpg"),
                          os.path.join(cache, "g1-cached.jpg")))
        self.assertEqual((g2["thumbPath"], g2["proxyPath"]), ("C:\\t\\g2.jpg", None))
        self.assertEqual((rows["g3"]["thumbPath"], rows["g3"]["cachedThumbnailPath"]),
                         ("\\\\srv\\g3.jpg", None))
        self.assertIsNone(rows["g4"]["thumbPath"])
        self.assertIs(rows["g5"]["isReference"], False)  # stored 2
        self.assertEqual((rows["g1"]["hasMetadata"], g2["hasMetadata"], rows["g6"]["hasMetadata"],
                          rows["g7"]["hasMetadata"]), (True, True, False, True))
        self.assertEqual((rows["g1"]["labelText"], rows["g6"]["labelText"]),
                         ("Portrait face", "Vue perso"))
        self.assertEqual((rows["g6"]["scenarioStepName"], rows["g1"]["scenarioStepName"]),
                         ("Face", None))

    def test_row_with_a_real_width_fails_the_search(self):
        # A whole REAL is stored as an integer by the column's affinity; a fraction stays REAL.
        self.cli("UPDATE photos SET width = 1024.5 WHERE id = 'g5';")
        self.addCleanup(self.cli, "UPDATE photos SET width = NULL WHERE id = 'g5';")
        self.assertEqual(self.error("gallery_search", {"params": {}}),
                         "Erreur collect: Invalid column type Real at index: 18, name: width")
        self.assertEqual(self.ids(photoIds=["g4"]), ["g4"])

    def test_original_dimensions_are_filled_from_the_file(self):
        self.cli("UPDATE photos SET original_width = NULL, original_height = NULL, "
                 "sync_status = 'synced' WHERE id IN ('g1', 'g2');")
        rows = {p["id"]: p for p in self.search(photoIds=["g1", "g2"])["photos"]}
        self.assertEqual((rows["g1"]["originalWidth"], rows["g1"]["originalHeight"]), (16, 8))
        self.assertEqual((rows["g2"]["originalWidth"], rows["g2"]["originalHeight"]),
                         (None, None))
        self.assertEqual(self.cli("SELECT id, original_width, original_height, sync_status FROM "
                                  "photos WHERE id IN ('g1', 'g2') ORDER BY id;"),
                         [["g1", "16", "8", "synced"], ["g2", "", "", "synced"]])

    # ---- statistics ----

    def test_filter_statistics(self):
        everything = self.call("gallery_get_filter_stats")
        self.assertEqual(everything, {
            "totalPhotos": 7,
            "byPickStatus": {"pick": 2, "reject": 1, "pending": 4},
            "byColorLabel": {"red": 2, "blue": 1, "none": 4},
            "byRating": {"0": 2, "1": 1, "2": 1, "3": 1, "4": 1, "5": 1},
            "byLabel": {"Portrait face": 2, "Vue perso": 1},
            "byHashtag": {"h1": 3, "h2": 2},
            "bySpecialty": {"spec_ortho": 3, "spec_paro": 2},
            "byClass": {"c1": 5, "c2": 3},
        })
        self.assertEqual(list(everything), ["totalPhotos", "byPickStatus", "byColorLabel",
                                            "byRating", "byLabel", "byHashtag", "bySpecialty",
                                            "byClass"])
        one = self.call("gallery_get_filter_stats", {"patientId": self.pb, "excludeDemo": None})
        self.assertEqual((one["totalPhotos"], one["byRating"], one["byClass"], one["byHashtag"]),
                         (2, {"0": 1, "4": 1}, {"c1": 2}, {"h2": 1}))
        no_demo = self.call("gallery_get_filter_stats", {"excludeDemo": True})
        self.assertEqual((no_demo["totalPhotos"], no_demo["byRating"].get("1")), (6, None))
        for stats in (everything, one, no_demo):
            for group in ("byPickStatus", "byColorLabel", "byRating"):
                self.assertEqual(sum(stats[group].values()), stats["totalPhotos"], group)
        empty = {"totalPhotos": 0, "byPickStatus": {}, "byColorLabel": {}, "byRating": {},
                 "byLabel": {}, "byHashtag": {}, "bySpecialty": {}, "byClass": {}}
        self.assertEqual(self.call("gallery_get_filter_stats", {"patientId": "nobody"}), empty)
        self.assertTrue(self.error("gallery_get_filter_stats", {"excludeDemo": "yes"})
                        .startswith("invalid args `excludeDemo` for command "
                                    "`gallery_get_filter_stats`: invalid type"))

    # ---- reference photos ----

    def test_reference_photos(self):
        self.addCleanup(self.cli, "UPDATE photos SET is_reference = 0 WHERE id IN "
                                  "('g1', 'g4', 'g6');")
        self.cli("UPDATE photos SET sync_status = 'synced' WHERE id IN ('g1', 'g4', 'g6');")
        self.assertIsNone(self.call("photos_batch_set_is_reference",
                                    {"photoIds": ["g4", "g6", "nope"], "isReference": True}))
        self.assertIsNone(self.call("photo_set_is_reference", {"photoId": "g1",
                                                               "isReference": True}))
        self.assertIsNone(self.call("photo_set_is_reference", {"photoId": "nope",
                                                               "isReference": False}))
        self.assertEqual(self.cli("SELECT id, is_reference, sync_status FROM photos WHERE id IN "
                                  "('g1', 'g4', 'g6') ORDER BY id;"),
                         [["g1", "1", "pending"], ["g4", "1", "pending"], ["g6", "1", "pending"]])
        self.app.wait_log("3 photos marquées comme référence: true")
        self.app.wait_log("Photo nope marquée comme référence: false")
        groups = self.call("get_user_references")
        # "alain Zola" before "Jean Martin" before "Élodie Martin": lower-cased, byte order.
        self.assertEqual([(g["patientId"], g["patientName"], [p["id"] for p in g["photos"]])
                          for g in groups],
                         [(self.pb, "alain Zola", ["g4"]), (self.pa, "Jean Martin", ["g1"]),
                          (self.pc, "Élodie Martin", ["g6"])])
        g4 = groups[0]["photos"][0]
        self.assertEqual(g4, {"id": "g4", "thumbPath": "", "cachedThumbnailPath": None,
                              "proxyPath": None, "originalFilename": "a\\b.jpg",
                              "sessionId": g4["sessionId"],
                              "capturedAt": "2024-02-01T08:00:00"})
        self.assertEqual(list(g4), ["id", "thumbPath", "cachedThumbnailPath", "proxyPath",
                                    "originalFilename", "sessionId", "capturedAt"])
        self.assertEqual(groups[1]["photos"][0]["cachedThumbnailPath"],
                         os.path.join(cache_thumbnails_dir(self.app), "g1-cached.jpg"))
        names = lambda s: [g["patientName"] for g in
                           self.call("get_user_references", {"searchPatient": s})]
        for search, expected in (("martin jean", ["Jean Martin"]), ("Jean Martin", ["Jean Martin"]),
                                 ("MARTIN", ["Jean Martin", "Élodie Martin"]), ("élodie", []),
                                 ("%", []), ("", ["alain Zola", "Jean Martin", "Élodie Martin"]),
                                 (None, ["alain Zola", "Jean Martin", "Élodie Martin"])):
            with self.subTest(search=search):
                self.assertEqual(names(search), expected)
        self.assertIsNone(self.call("photos_batch_set_is_reference",
                                    {"photoIds": [], "isReference": False}))
        self.app.wait_log("0 photos marquées comme référence: false")
        # A reference photo without a stored thumbnail fails the listing (a required text).
        self.cli("UPDATE photos SET thumb_path = NULL WHERE id = 'g4';")
        self.addCleanup(self.cli, "UPDATE photos SET thumb_path = '' WHERE id = 'g4';")
        self.assertEqual(self.error("get_user_references"),
                         "Invalid column type Null at index: 1, name: thumb_path")


if __name__ == "__main__":
    unittest.main()
