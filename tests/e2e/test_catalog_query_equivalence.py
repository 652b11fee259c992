"""The gallery, the speciality lists and the trash answer what their earlier, slower statements
answered: on a generated catalogue with ties, trashed rows, boards sessions, demo patients and
null values, each answer is set beside the result of the earlier statement run on the same file.
Also: the indexes that keep them quick are made at opening, under the same schema version."""
import os
import unicodedata
import unittest

from gallery_fixture import generate, page_select_list
from zelvio_client import CatalogTestCase, catalog_sql

FROM = ("FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat ON "
        "s.patient_id = pat.id LEFT JOIN custom_labels cl ON p.label_id = cl.id")
BASE = ("p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL AND "
        "COALESCE(s.title, '') NOT IN ('Planches patient', 'Planches exportées')")


def old_tags(n):
    return ("EXISTS (SELECT 1 FROM photo_tags pt INNER JOIN tags t ON pt.tag_id = t.id "
            "WHERE pt.photo_id = p.id AND t.code IN (%s))" % ", ".join("?" * n))


OLD_TAGS = old_tags(2)
TAG_CODES = ["arch.upper", "extraoral.smile"]
SMILE = ["extraoral.smile"]

OLD_TEXT = ("(pat.nom LIKE ? ESCAPE '\\' OR pat.prenom LIKE ? ESCAPE '\\' OR "
            "p.original_filename LIKE ? ESCAPE '\\')")


def old_hashtags(n):
    return ("p.id IN (SELECT photo_id FROM photo_hashtags WHERE hashtag_id IN (%s) GROUP BY "
            "photo_id HAVING COUNT(DISTINCT hashtag_id) = ?)" % ", ".join("?" * n))


def like(text):
    """The earlier text condition's three values: the text, its LIKE wild cards escaped."""
    escaped = "".join("\\" + c if c in "\\%_" else c for c in text)
    return ["%" + escaped + "%"] * 3


# (search parameters, the earlier statement's extra conditions, their values, its sort key)
GALLERY_CASES = [
    ({}, "", [], "captured_at DESC"),
    ({"sortOrder": "asc"}, "", [], "captured_at ASC"),
    ({"offset": 37, "limit": 25}, "", [], "captured_at DESC"),
    ({"sortBy": "rating"}, "", [], "COALESCE(p.rating, 0) DESC"),
    ({"sortBy": "patient", "sortOrder": "asc"}, "", [], "patient_name ASC"),
    ({"tagCodes": TAG_CODES}, OLD_TAGS, TAG_CODES, "captured_at DESC"),
    ({"tagCodes": TAG_CODES, "sortOrder": "asc", "excludeDemo": True},
     OLD_TAGS + " AND COALESCE(pat.is_demo, 0) = 0", TAG_CODES, "captured_at ASC"),
    # One tag: counted from the counts per tag; a page of many matches read in the gallery's
    # order, tested against the tagged photos.
    ({"tagCodes": ["arch.upper"]}, old_tags(1), ["arch.upper"], "captured_at DESC"),
    ({"tagCodes": SMILE, "limit": 10, "offset": 3}, old_tags(1), SMILE, "captured_at DESC"),
    ({"tagCodes": SMILE, "limit": 10, "excludeDemo": True},
     old_tags(1) + " AND COALESCE(pat.is_demo, 0) = 0", SMILE, "captured_at DESC"),
    ({"tagCodes": SMILE, "limit": 10, "sortOrder": "asc"}, old_tags(1), SMILE, "captured_at ASC"),
    ({"tagCodes": SMILE, "limit": 10, "minRating": 2},
     old_tags(1) + " AND COALESCE(p.rating, 0) >= ?", SMILE + [2], "captured_at DESC"),
    # One tag or hashtag beside specialities: counted per speciality, a page newest first read
    # off its kept order and tested on each photo's session.
    ({"tagCodes": SMILE, "specialtyIds": ["spec1"], "limit": 6, "offset": 2},
     old_tags(1) + " AND s.specialty_id IN (?)", SMILE + ["spec1"], "captured_at DESC"),
    ({"tagCodes": SMILE, "specialtyIds": ["spec2", "spec4"], "excludeDemo": True},
     old_tags(1) + " AND s.specialty_id IN (?, ?) AND COALESCE(pat.is_demo, 0) = 0",
     SMILE + ["spec2", "spec4"], "captured_at DESC"),
    ({"tagCodes": SMILE, "specialtyIds": ["spec3"], "sortBy": "rating"},
     old_tags(1) + " AND s.specialty_id IN (?)", SMILE + ["spec3"], "COALESCE(p.rating, 0) DESC"),
    ({"hashtagIds": ["ht_04"], "specialtyIds": ["spec2", "spec5"], "limit": 1, "offset": 1},
     old_hashtags(1) + " AND s.specialty_id IN (?, ?)", ["ht_04", 1, "spec2", "spec5"],
     "captured_at DESC"),
    ({"hashtagIds": ["ht_08"], "excludeDemo": True},
     old_hashtags(1) + " AND COALESCE(pat.is_demo, 0) = 0", ["ht_08", 1], "captured_at DESC"),
    ({"hashtagIds": ["ht_08"], "specialtyIds": ["spec1", "spec3"], "sortOrder": "asc"},
     old_hashtags(1) + " AND s.specialty_id IN (?, ?)", ["ht_08", 1, "spec1", "spec3"],
     "captured_at ASC"),
    ({"tagCodes": SMILE, "searchText": "IMG_", "limit": 10},
     old_tags(1) + " AND " + OLD_TEXT, SMILE + like("IMG_"), "captured_at DESC"),
    ({"dateFrom": "2022-01-03 00:00:00", "dateTo": "2022-01-05 00:00:00"},
     "p.created_at >= ? AND p.created_at <= ?", ["2022-01-03 00:00:00", "2022-01-05 00:00:00"],
     "captured_at DESC"),
    # Dates that hold most photos: the page walks the gallery's order instead.
    ({"dateFrom": "2000-01-01 00:00:00", "offset": 30, "limit": 20}, "p.created_at >= ?",
     ["2000-01-01 00:00:00"], "captured_at DESC"),
    ({"dateTo": "2030-01-01 00:00:00", "specialtyIds": ["spec2"], "limit": 15},
     "p.created_at <= ? AND s.specialty_id IN (?)", ["2030-01-01 00:00:00", "spec2"],
     "captured_at DESC"),
    ({"searchText": "dubois"}, OLD_TEXT, like("dubois"), "captured_at DESC"),
    # File names through their index: found, renamed, re-keyed, case beyond ASCII (LIKE folds
    # ASCII only), LIKE's wild cards and the index's quote taken literally, and texts too short
    # for trigrams.
    ({"searchText": "IMG_000001"}, OLD_TEXT, like("IMG_000001"), "captured_at DESC"),
    ({"searchText": "img_0000"}, OLD_TEXT, like("img_0000"), "captured_at DESC"),
    ({"searchText": "renommée"}, OLD_TEXT, like("renommée"), "captured_at DESC"),
    ({"searchText": "RENOMMéE"}, OLD_TEXT, like("RENOMMéE"), "captured_at DESC"),
    ({"searchText": "RENOMMÉE"}, OLD_TEXT, like("RENOMMÉE"), "captured_at DESC"),  # none
    ({"searchText": "rENOMM"}, OLD_TEXT, like("rENOMM"), "captured_at DESC"),
    ({"searchText": '"50%"'}, OLD_TEXT, like('"50%"'), "captured_at DESC"),
    ({"searchText": "de_"}, OLD_TEXT, like("de_"), "captured_at DESC"),
    ({"searchText": "9."}, OLD_TEXT, like("9."), "captured_at DESC"),
    ({"searchText": "é"}, OLD_TEXT, like("é"), "captured_at DESC"),
    ({"searchText": "ean", "sortBy": "patient"}, OLD_TEXT, like("ean"), "patient_name DESC"),
    ({"searchText": "dubois", "excludeDemo": True, "limit": 10},
     OLD_TEXT + " AND COALESCE(pat.is_demo, 0) = 0", like("dubois"), "captured_at DESC"),
    # A text beside the sessions' filters: which of the two leads the reading.
    ({"searchText": "dubois", "specialtyIds": ["spec1"]},
     OLD_TEXT + " AND s.specialty_id IN (?)", like("dubois") + ["spec1"], "captured_at DESC"),
    ({"searchText": "dubois", "patientIds": ["pat00002", "pat00034"], "offset": 2, "limit": 5},
     OLD_TEXT + " AND s.patient_id IN (?, ?)", like("dubois") + ["pat00002", "pat00034"],
     "captured_at DESC"),
    ({"searchText": "dubois", "patientIds": ["pat00002", "pat00018", "pat00003"],
      "specialtyIds": ["spec1", "spec4"], "sortBy": "rating"},
     OLD_TEXT + " AND s.patient_id IN (?, ?, ?) AND s.specialty_id IN (?, ?)",
     like("dubois") + ["pat00002", "pat00018", "pat00003", "spec1", "spec4"],
     "COALESCE(p.rating, 0) DESC"),
    # Patients' names through their index: renamed after it saw them (old names left in it),
    # case beyond ASCII, and a name and a file name matched by one text.
    ({"searchText": "loïse"}, OLD_TEXT, like("loïse"), "captured_at DESC"),
    ({"searchText": "ÉLOÏSE"}, OLD_TEXT, like("ÉLOÏSE"), "captured_at DESC"),  # none
    ({"searchText": "richard0"}, OLD_TEXT, like("richard0"), "captured_at DESC"),  # none
    ({"searchText": "ÈBRE", "excludeDemo": True},
     OLD_TEXT + " AND COALESCE(pat.is_demo, 0) = 0", like("ÈBRE"), "captured_at DESC"),  # none
    ({"searchText": "zèbre", "offset": 5, "limit": 7}, OLD_TEXT, like("zèbre"),
     "captured_at DESC"),
    # Pages of a fifth of the matches or less, too long to walk the gallery's order for: the
    # patients' photos read newest first off the order kept per patient, merged with the file
    # names' photos (limits and offsets that fall between the two for this catalogue); then
    # longer pages, which read every match.
    ({"searchText": "ea", "offset": 4, "limit": 5}, OLD_TEXT, like("ea"), "captured_at DESC"),
    ({"searchText": "dubois", "specialtyIds": ["spec1", "spec3"], "offset": 1, "limit": 3},
     OLD_TEXT + " AND s.specialty_id IN (?, ?)", like("dubois") + ["spec1", "spec3"],
     "captured_at DESC"),
    ({"searchText": "dubois", "specialtyIds": ["spec1", "spec3"], "limit": 4,
      "excludeDemo": True},
     OLD_TEXT + " AND s.specialty_id IN (?, ?) AND COALESCE(pat.is_demo, 0) = 0",
     like("dubois") + ["spec1", "spec3"], "captured_at DESC"),
    ({"searchText": "zèbre", "specialtyIds": ["spec2"], "limit": 2},
     OLD_TEXT + " AND s.specialty_id IN (?)", like("zèbre") + ["spec2"], "captured_at DESC"),
    ({"searchText": "dubois", "offset": 4, "limit": 16}, OLD_TEXT, like("dubois"),
     "captured_at DESC"),
    ({"searchText": "zèbre", "offset": 5, "limit": 19}, OLD_TEXT, like("zèbre"),
     "captured_at DESC"),
    ({"searchText": "loïse", "offset": 2, "limit": 16}, OLD_TEXT, like("loïse"),
     "captured_at DESC"),
    ({"searchText": "Dubois", "offset": 1, "limit": 19, "excludeDemo": True},
     OLD_TEXT + " AND COALESCE(pat.is_demo, 0) = 0", like("Dubois"), "captured_at DESC"),
    ({"searchText": "dubois", "offset": 45, "limit": 200}, OLD_TEXT, like("dubois"),
     "captured_at DESC"),
    ({"searchText": "dubois", "specialtyIds": ["spec1", "spec3"], "offset": 9, "limit": 150},
     OLD_TEXT + " AND s.specialty_id IN (?, ?)", like("dubois") + ["spec1", "spec3"],
     "captured_at DESC"),
    # Counted from the counts the catalogue keeps.
    ({"pickStatus": ["pick", "pending"], "minRating": 1, "colorLabels": ["red", "none"],
      "specialtyIds": ["spec1", "spec2", "spec3"], "classIds": ["c2"], "excludeDemo": True},
     "COALESCE(p.pick_status, 'pending') IN (?, ?) AND COALESCE(p.rating, 0) >= ? AND "
     "COALESCE(p.color_label, 'none') IN (?, ?) AND s.specialty_id IN (?, ?, ?) AND EXISTS "
     "(SELECT 1 FROM json_each((CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE '[]' "
     "END)) jc WHERE jc.value = ?) AND COALESCE(pat.is_demo, 0) = 0",
     ["pick", "pending", 1, "red", "none", "spec1", "spec2", "spec3", "c2"], "captured_at DESC"),
    ({"labelIds": ["lbl_ecarteur_face", "lbl_contrasteur_max_large"], "sortBy": "rating"},
     "p.label_id IN (?, ?)", ["lbl_ecarteur_face", "lbl_contrasteur_max_large"],
     "COALESCE(p.rating, 0) DESC"),
    ({"hashtagIds": ["ht_04"], "ratings": [0, 4]},
     "COALESCE(p.rating, 0) IN (?, ?) AND p.id IN (SELECT photo_id FROM photo_hashtags WHERE "
     "hashtag_id IN (?) GROUP BY photo_id HAVING COUNT(DISTINCT hashtag_id) = ?)",
     [0, 4, "ht_04", 1], "captured_at DESC"),
]

# The texts that match nothing.
NO_MATCH = ("RENOMMÉE", "ÉLOÏSE", "richard0", "ÈBRE")

# The earlier statistics, one statement a figure: (key, select list, join, condition, group key).
OLD_STATS = [
    ("byPickStatus", "COALESCE(p.pick_status, 'pending'), COUNT(*)", "", "",
     "COALESCE(p.pick_status, 'pending')"),
    ("byColorLabel", "COALESCE(p.color_label, 'none'), COUNT(*)", "", "",
     "COALESCE(p.color_label, 'none')"),
    ("byRating", "COALESCE(p.rating, 0), COUNT(*)", "", "", "COALESCE(p.rating, 0)"),
    ("byLabel", "cl.label_text, COUNT(*)", "LEFT JOIN custom_labels cl ON p.label_id = cl.id",
     "p.label_id IS NOT NULL", "cl.label_text"),
    ("byHashtag", "ph.hashtag_id, COUNT(DISTINCT p.id)",
     "INNER JOIN photo_hashtags ph ON ph.photo_id = p.id", "", "ph.hashtag_id"),
    ("bySpecialty", "s.specialty_id, COUNT(DISTINCT p.id)", "", "s.specialty_id IS NOT NULL",
     "s.specialty_id"),
    ("byClass", "jc.value, COUNT(DISTINCT p.id)",
     "JOIN json_each((CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE '[]' END)) jc",
     "s.class_ids IS NOT NULL", "jc.value"),
]
STATS_FROM = ("FROM photos p INNER JOIN sessions s ON p.session_id = s.id INNER JOIN patients pat "
              "ON s.patient_id = pat.id")

OLD_SPECIALITY_SESSIONS = (
    "SELECT s.id, "
    "(SELECT COUNT(*) FROM photos ph WHERE ph.session_id = s.id AND ph.deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM sessions s2 WHERE s2.patient_id = s.patient_id "
    "AND +s2.specialty_id = s.specialty_id AND s2.deleted_at IS NULL), "
    "(SELECT MAX(COALESCE(ph.captured_at_exif, ph.created_at)) FROM photos ph "
    "WHERE ph.session_id = s.id AND ph.deleted_at IS NULL), "
    "(SELECT sc.id FROM shooting_scenarios sc WHERE sc.id = s.scenario_id), "
    "s.created_at, s.captured_at "
    "FROM sessions s JOIN patients p ON p.id = s.patient_id "
    "WHERE s.specialty_id IS NOT NULL AND s.deleted_at IS NULL AND p.deleted_at IS NULL "
    "AND (?1 IS NULL OR s.specialty_id = ?1) ORDER BY s.created_at DESC, s.captured_at DESC")


def tie_groups(rows, key):
    """The rows cut where the ordering key changes, each group sorted: the order within a tie is
    the database's."""
    groups, last = [], object()
    for r in rows:
        k = key(r)
        if k != last:
            groups.append([])
            last = k
        groups[-1].append(r)
    return [sorted(g) for g in groups]


class QueryEquivalenceTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        db_path = os.path.join(cls.catalog, "catalog.db")
        generate(db_path, 6, photos_per_session=7)
        # Ties in every ordering key (a capture time and an import time alike), a second tag on
        # some photos, null capture times, rows
        # of every kind in the trash, sessions without photos, and a session whose patient is
        # gone to the trash.
        for stmt in (
                "UPDATE photos SET captured_at_exif = '2022-01-02T00:00:00', created_at = "
                "'2022-01-02 00:00:00' WHERE CAST(substr(id, 4) AS INTEGER) % 6 = 1",
                "UPDATE photos SET captured_at_exif = NULL, created_at = '2022-01-02T00:00:00' "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 13 = 2",
                "INSERT OR IGNORE INTO photo_tags (id, photo_id, tag_id, source) SELECT 'x' || id, "
                "id, (SELECT id FROM tags WHERE code = 'arch.upper'), 'manual' FROM photos "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 10 = 0",
                "INSERT OR IGNORE INTO photo_tags (id, photo_id, tag_id, source) SELECT 'y' || id, "
                "id, (SELECT id FROM tags WHERE code = 'extraoral.smile'), 'manual' FROM photos "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 4 = 0",
                "UPDATE sessions SET created_at = '2023-05-0' || (CAST(substr(id, 4) AS INTEGER) "
                "% 3 + 1), captured_at = CASE WHEN CAST(substr(id, 4) AS INTEGER) % 2 = 0 THEN "
                "'2023-01-01' ELSE captured_at END",
                "UPDATE sessions SET deleted_at = datetime('now'), deleted_root = id "
                "WHERE id IN ('ses000003', 'ses000011')",
                "UPDATE photos SET deleted_at = datetime('now'), deleted_root = 'ses000003' "
                "WHERE session_id = 'ses000003'",
                "UPDATE photos SET deleted_root = id WHERE deleted_at IS NOT NULL AND "
                "deleted_root IS NULL",
                "UPDATE patients SET deleted_at = datetime('now'), deleted_root = id "
                "WHERE id = 'pat00004'",
                "UPDATE sessions SET deleted_at = datetime('now'), deleted_root = 'pat00004' "
                "WHERE patient_id = 'pat00004' AND deleted_at IS NULL",
                "UPDATE photos SET deleted_at = datetime('now'), deleted_root = 'pat00004' "
                "WHERE session_id IN (SELECT id FROM sessions WHERE patient_id = 'pat00004') "
                "AND deleted_at IS NULL",
                "UPDATE sessions SET specialty_id = NULL WHERE CAST(substr(id, 4) AS INTEGER) "
                "% 7 = 5",
                "DELETE FROM photos WHERE session_id = 'ses000020'",
                "UPDATE sessions SET class_ids = '[\"c1\",\"c1\",\"c4\"]' WHERE id = 'ses000007'",
                "UPDATE sessions SET class_ids = 'pas du json' WHERE id = 'ses000013'",
                # Names written after their index saw the first ones, and a photo re-keyed.
                "UPDATE photos SET original_filename = 'Renommée_' || id || '.jpg' "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 9 = 4",
                "UPDATE photos SET original_filename = 'renommée \"50%\" de_' || id "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 17 = 3",
                # File names that hold a patient's name, of that patient's photos and others'.
                "UPDATE photos SET original_filename = 'Dubois_' || id "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 19 = 7",
                "UPDATE photos SET original_filename = NULL WHERE CAST(substr(id, 4) AS INTEGER) "
                "% 23 = 5",
                "UPDATE photos SET id = 'rekeyed' || id WHERE id = 'pho0000013'",
                # Patients renamed, one of them in a file name too.
                "UPDATE patients SET prenom = 'Éloïse' WHERE id = 'pat00001'",
                "UPDATE patients SET nom = 'Zèbre' WHERE id = 'pat00005'",
                "UPDATE photos SET original_filename = 'zèbre_' || id "
                "WHERE CAST(substr(id, 4) AS INTEGER) % 29 = 11",
        ):
            catalog_sql(cls.catalog, stmt)
        cls.bridge.call("catalog_open", {"path": cls.catalog})

    def test_gallery_pages_and_counts_match_the_distinct_statement(self):
        select = page_select_list()
        for params, extra, values, order in GALLERY_CASES:
            with self.subTest(params=params):
                where = BASE + (" AND " + extra if extra else "")
                if params.get("excludeDemo") and "is_demo" not in extra:
                    where += " AND COALESCE(pat.is_demo, 0) = 0"
                total = self.sql("SELECT COUNT(DISTINCT p.id) %s WHERE %s" % (FROM, where),
                                 values)[0][0]
                limit, offset = params.get("limit", 100), params.get("offset", 0)
                page = self.sql(
                    "SELECT DISTINCT %s %s LEFT JOIN shooting_scenario_steps st ON "
                    "st.id = p.scenario_step_id WHERE %s ORDER BY %s, p.id ASC LIMIT ? OFFSET ?"
                    % (select, FROM, where, order), values + [limit, offset])
                answer = self.call("gallery_search", {"params": params})
                self.assertEqual(answer["totalCount"], total)
                self.assertEqual(total > 0, params.get("searchText") not in NO_MATCH)
                self.assertEqual([p["id"] for p in answer["photos"]], [r[0] for r in page])
                self.assertEqual([p["capturedAt"] for p in answer["photos"]],
                                 [r[13] for r in page])

    def test_tag_pages_cut_through_ties_as_the_distinct_statement(self):
        # A page boundary inside a run of equal times, for tags read in the gallery's order
        # and as a set: the ties fall back to the photo id.
        cut = 0
        for code in ("arch.upper", "extraoral.smile"):
            rows = self.sql(
                "SELECT DISTINCT p.id, COALESCE(p.captured_at_exif, p.created_at, '') AS k %s "
                "WHERE %s AND %s ORDER BY k DESC, p.id ASC" % (FROM, BASE, old_tags(1)), [code])
            starts = [i for i in range(1, len(rows) - 1)
                      if rows[i][1] == rows[i + 1][1] and rows[i - 1][1] != rows[i][1]]
            for start in starts:
                for offset, limit in ((start - 1, 2), (start + 1, 3), (start, 1)):
                    with self.subTest(tag=code, offset=offset, limit=limit):
                        answer = self.call("gallery_search", {"params": {
                            "tagCodes": [code], "offset": offset, "limit": limit}})
                        self.assertEqual([p["id"] for p in answer["photos"]],
                                         [r[0] for r in rows[offset:offset + limit]])
                        cut += 1
        self.assertGreater(cut, 0)

    def test_filter_statistics_match_one_statement_a_figure(self):
        self.assert_statistics_match_one_statement_a_figure()

    def test_filter_statistics_follow_the_program_writes_and_a_writer_without_triggers(self):
        # The counts kept over all patients follow trashing, restoring and purging (cascades
        # included) ...
        self.call("photo_delete", {"photoId": "pho0000030"})
        self.call("session_delete", {"sessionId": "ses000005"})
        self.call("patient_delete", {"patientId": "pat00003"})
        self.call("trash_restore", {"rootId": "ses000005"})
        self.call("trash_purge", {"rootId": "pat00003"})
        self.call("trash_purge", {"rootId": "ses000011"})
        self.assert_statistics_match_one_statement_a_figure()
        self.assert_tag_totals_match()
        # The counts per tag follow their links, written by an outside program too.
        self.sql("DELETE FROM photo_tags WHERE photo_id IN ('pho0000040', 'pho0000044')")
        self.sql("INSERT INTO photo_tags (id, photo_id, tag_id) SELECT 'z1', 'pho0000041', id "
                 "FROM tags WHERE code = 'extraoral.smile'")
        self.sql("UPDATE photo_tags SET tag_id = (SELECT id FROM tags WHERE code = "
                 "'arch.upper') WHERE photo_id = 'pho0000048' AND tag_id = (SELECT id FROM tags "
                 "WHERE code = 'extraoral.smile')")
        self.sql("UPDATE patients SET is_demo = 1 WHERE id = 'pat00001'")
        self.sql("UPDATE sessions SET title = 'Planches patient' WHERE id = 'ses000006'")
        # Sessions changing speciality (to none, too), hashtags linked and unlinked.
        self.sql("UPDATE sessions SET specialty_id = 'spec2' WHERE id IN ('ses000010', "
                 "'ses000024')")
        self.sql("UPDATE sessions SET specialty_id = NULL WHERE id = 'ses000030'")
        self.sql("INSERT OR IGNORE INTO photo_hashtags (photo_id, hashtag_id) SELECT id, 'ht_04' "
                 "FROM photos WHERE session_id IN ('ses000010', 'ses000030')")
        self.sql("DELETE FROM photo_hashtags WHERE hashtag_id = 'ht_00' AND photo_id IN "
                 "(SELECT id FROM photos WHERE CAST(substr(id, 4) AS INTEGER) % 200 = 0)")
        # The newest tagged photos moved in time, one of them to the trash.
        self.sql("UPDATE photos SET captured_at_exif = '2030-01-01T00:00:00' WHERE id IN "
                 "('pho0000130', 'pho0000140')")
        self.sql("UPDATE photos SET captured_at_exif = NULL, created_at = '2031-01-01' WHERE id = "
                 "'pho0000110'")
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = 'pho0000140'")
        self.assert_tag_totals_match()
        # Thousands of changes by an outside program while this one stays open: the next read
        # folds them into one row per key, and answers the same sums.
        for _ in range(12):
            self.sql("UPDATE photos SET rating = (COALESCE(rating, 0) + 1) % 6")
        self.assertGreater(self.sql("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid >= 0")
                           [0][0], 4096)
        self.assert_statistics_match_one_statement_a_figure()
        self.assertEqual(self.sql("SELECT COUNT(*) FROM gallery_stat_counts WHERE rowid >= 0"),
                         [(0,)])
        self.assert_tag_totals_match()
        # ... and are made again at the opening after a program wrote without their triggers.
        self.sql("DROP TRIGGER trg_gallery_counts_photo_update")
        self.sql("UPDATE photos SET rating = 5, pick_status = 'pick' WHERE "
                 "CAST(substr(id, 4) AS INTEGER) % 3 = 1")
        self.call("catalog_open", {"path": self.catalog})
        self.assert_statistics_match_one_statement_a_figure()
        self.assert_tag_totals_match()
        self.assert_made_again_without("trg_gallery_tag_counts_tag_delete",
                                       "DELETE FROM photo_tags WHERE photo_id IN "
                                       "('pho0000060', 'pho0000064')",
                                       self.assert_tag_totals_match)
        self.assert_made_again_without("trg_gallery_tag_specialty_counts_session_update",
                                       "UPDATE sessions SET specialty_id = 'spec0' WHERE id = "
                                       "'ses000012'",
                                       self.assert_tag_totals_match)
        self.assert_made_again_without("trg_gallery_hashtag_order_hashtag_insert",
                                       "INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES "
                                       "('pho0000121', 'ht_04')",
                                       self.assert_tag_totals_match)
        self.assert_made_again_without("trg_gallery_tag_order_photo_update",
                                       "UPDATE photos SET captured_at_exif = "
                                       "'2032-01-01T00:00:00' WHERE id = 'pho0000120'",
                                       self.assert_tag_totals_match)

    def assert_made_again_without(self, trigger, write, check):
        """A write made without one of the triggers of a kept table: the next opening counts it
        again, every trigger of that table back."""
        before = self.triggers_named(trigger.rsplit("_", 2)[0] + "_%")
        self.assertIn(trigger, before)
        self.sql("DROP TRIGGER " + trigger)
        self.sql(write)
        self.call("catalog_open", {"path": self.catalog})
        check()
        self.assertEqual(self.triggers_named(trigger.rsplit("_", 2)[0] + "_%"), before)

    def triggers_named(self, pattern):
        return sorted(r[0] for r in self.sql(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?", [pattern]))

    def test_text_totals_follow_the_program_writes_and_a_writer_without_triggers(self):
        # The photos counted per patient follow the program's trash and purge, then rows an
        # outside program moves between sessions and patients, ...
        for cmd, key, value in (("photo_delete", "photoId", "pho0000031"),
                                ("session_delete", "sessionId", "ses000015"),
                                ("patient_delete", "patientId", "pat00002"),
                                ("trash_restore", "rootId", "pat00002"),
                                ("trash_purge", "rootId", "ses000015")):
            self.call(cmd, {key: value})
        self.assert_text_totals_match()
        for stmt in ("UPDATE photos SET session_id = 'ses000052' WHERE id = 'pho0000070'",
                     "UPDATE photos SET deleted_at = datetime('now') WHERE id = 'pho0000071'",
                     "UPDATE sessions SET patient_id = 'pat00001' WHERE id = 'ses000021'",
                     "UPDATE sessions SET title = 'Planches exportées' WHERE id = 'ses000032'",
                     "UPDATE sessions SET id = 'ses_rekeyed' WHERE id = 'ses000033'",
                     "UPDATE photos SET session_id = 'ses_rekeyed' WHERE session_id = 'ses000033'",
                     "UPDATE patients SET id = 'pat_rekeyed' WHERE id = 'pat00005'",
                     "UPDATE sessions SET patient_id = 'pat_rekeyed' WHERE patient_id = 'pat00005'",
                     "DELETE FROM photos WHERE id = 'pho0000072'",
                     "DELETE FROM sessions WHERE id = 'ses000034'",
                     "UPDATE sessions SET specialty_id = 'spec3' WHERE id = 'ses000022'",
                     "UPDATE photos SET captured_at_exif = '2035-01-01T00:00:00' WHERE id IN "
                     "('pho0000150', 'pho0000200')"):
            self.sql(stmt)
        self.assert_text_totals_match()
        # ... and are counted again at the opening after a program wrote without a trigger.
        self.assert_made_again_without(
            "trg_gallery_patient_counts_session_update",
            "UPDATE sessions SET patient_id = 'pat00000' WHERE id = 'ses000041'",
            self.assert_text_totals_match)
        self.assert_made_again_without(
            "trg_gallery_patient_order_session_update",
            "UPDATE sessions SET patient_id = 'pat00002' WHERE id = 'ses000042'",
            self.assert_text_totals_match)

    def assert_text_totals_match(self):
        newest = "COALESCE(p.captured_at_exif, p.created_at, '')"
        # (text, without the demo patients, sortBy, sortOrder, the earlier sort expression,
        # specialities, limit): the long pages newest first are read off each patient's order.
        for text, demo, sort_by, order, key, specialities, limit in (
                ("dubois", False, "date", "desc", newest, [], 4),
                ("dubois", True, "date", "desc", newest, [], 4),
                ("dubois", False, "date", "desc", newest, [], 20),
                ("dubois", True, "date", "desc", newest, ["spec1", "spec3"], 2),
                ("ean", False, "patient", "asc", "pat.nom || ' ' || pat.prenom", [], 4),
                ("zèbre", True, "rating", "asc", "COALESCE(p.rating, 0)", [], 4),
                ("de_", False, "date", "asc", newest, [], 4)):
            with self.subTest(text=text, exclude_demo=demo, sort_by=sort_by, limit=limit,
                              specialities=specialities):
                where = BASE + " AND " + OLD_TEXT
                if demo:
                    where += " AND COALESCE(pat.is_demo, 0) = 0"
                if specialities:
                    where += " AND s.specialty_id IN (%s)" % ", ".join("?" * len(specialities))
                values = like(text) + specialities
                total = self.sql("SELECT COUNT(DISTINCT p.id) %s WHERE %s" % (FROM, where),
                                 values)[0][0]
                page = self.sql("SELECT DISTINCT p.id, %s AS k %s WHERE %s ORDER BY k %s, p.id "
                                "ASC LIMIT ? OFFSET 2" % (key, FROM, where, order),
                                values + [limit])
                answer = self.call("gallery_search", {"params": {
                    "searchText": text, "excludeDemo": demo, "limit": limit, "offset": 2,
                    "sortBy": sort_by, "sortOrder": order, "specialtyIds": specialities}})
                self.assertEqual(answer["totalCount"], total)
                self.assertGreater(total, 6)
                self.assertEqual([p["id"] for p in answer["photos"]], [r[0] for r in page])

    def assert_tag_totals_match(self):
        """One tag or hashtag, alone or beside specialities, as the earlier statement counts
        and pages it."""
        links = [("tagCodes", code, old_tags(1), [code])
                 for code in ("arch.upper", "extraoral.smile", "absent.code")]
        links += [("hashtagIds", ht, old_hashtags(1), [ht, 1]) for ht in ("ht_04", "ht_08")]
        for key, value, condition, values in links:
            for specialties in (None, ["spec0"], ["spec2", "spec5"]):
                for demo in (False, True):
                    with self.subTest(link=value, specialties=specialties, exclude_demo=demo):
                        where, args = BASE + " AND " + condition, list(values)
                        params = {key: [value], "excludeDemo": demo, "limit": 5, "offset": 1}
                        if specialties:
                            where += " AND s.specialty_id IN (%s)" % ", ".join(
                                "?" * len(specialties))
                            args += specialties
                            params["specialtyIds"] = specialties
                        if demo:
                            where += " AND COALESCE(pat.is_demo, 0) = 0"
                        total = self.sql("SELECT COUNT(DISTINCT p.id) %s WHERE %s" % (
                            FROM, where), args)[0][0]
                        page = self.sql("SELECT DISTINCT p.id, COALESCE(p.captured_at_exif, "
                                        "p.created_at, '') AS k %s WHERE %s ORDER BY k DESC, "
                                        "p.id ASC LIMIT 5 OFFSET 1" % (FROM, where), args)
                        answer = self.call("gallery_search", {"params": params})
                        self.assertEqual(answer["totalCount"], total)
                        if not specialties:
                            self.assertEqual(total > 0, value != "absent.code")
                        self.assertEqual([p["id"] for p in answer["photos"]],
                                         [r[0] for r in page])

    def assert_statistics_match_one_statement_a_figure(self):
        for patient, demo in ((None, False), (None, True), ("pat00002", False)):
            with self.subTest(patient=patient, exclude_demo=demo):
                where, values = BASE, []
                if patient:
                    where += " AND s.patient_id = ?"
                    values.append(patient)
                if demo:
                    where += " AND COALESCE(pat.is_demo, 0) = 0"
                old = {"totalPhotos": self.sql("SELECT COUNT(*) %s WHERE %s" % (STATS_FROM, where),
                                               values)[0][0]}
                for key, columns, join, condition, group in OLD_STATS:
                    rows = self.sql("SELECT %s %s %s WHERE %s%s GROUP BY %s" % (
                        columns, STATS_FROM, join, where,
                        " AND " + condition if condition else "", group), values)
                    old[key] = [(str(k), n) for k, n in rows]
                args = {"excludeDemo": demo}
                if patient:
                    args["patientId"] = patient
                answer = self.call("gallery_get_filter_stats", args)
                self.assertEqual(list(answer), ["totalPhotos"] + [k for k, *_ in OLD_STATS])
                self.assertEqual(answer["totalPhotos"], old["totalPhotos"])
                for key, *_ in OLD_STATS:
                    self.assertEqual(list(answer[key].items()), old[key], key)
                self.assertTrue(all(answer[k] for k, *_ in OLD_STATS), answer)

    def test_home_search_sessions_match_the_joined_statement(self):
        # Without the index of their order, as the sort gave them (ties among them).
        old = self.sql(
            "SELECT s.id, s.title, p.nom, p.prenom, s.specialty_id FROM sessions s NOT INDEXED "
            "JOIN patients p ON p.id = s.patient_id WHERE s.specialty_id IS NOT NULL AND "
            "s.deleted_at IS NULL AND p.deleted_at IS NULL "
            "ORDER BY s.created_at DESC, s.captured_at DESC")

        def fold(text):
            bare = unicodedata.normalize("NFD", text or "")
            return "".join(c for c in bare if not unicodedata.combining(c)).lower()

        for query, specialty in (("dubois", None), ("martin0 jean", None), ("ance", "spec2")):
            with self.subTest(query=query, specialty=specialty):
                expected = [r[0] for r in old if (specialty is None or r[4] == specialty) and
                            all(any(t in fold(part) for part in r[1:4]) for t in query.split())]
                args = {"query": query, "kind": "sessions", "limit": 1000}
                if specialty:
                    args["specialtyId"] = specialty
                got = self.call("home_search", args)["sessions"]
                self.assertEqual(got["total"], len(expected))
                self.assertGreater(len(expected), 0)
                self.assertEqual([e["id"] for e in got["items"]], expected)

    def test_speciality_sessions_match_the_correlated_statement(self):
        for specialty in (None, "spec2"):
            with self.subTest(specialty=specialty):
                old = self.sql(OLD_SPECIALITY_SESSIONS, (specialty,))
                args = {"specialtyId": specialty} if specialty else {}
                new = [(e["id"], e["photosCount"], e["sessionsCount"], e["lastPhotoAt"],
                        e["scenarioId"], e["createdAt"], e["capturedAt"])
                       for e in self.call("list_sessions_by_specialty", args)]
                self.assertGreater(len(old), 3)
                self.assertIn("ses000020", [r[0] for r in old if r[1] == 0])
                self.assertEqual(tie_groups(new, lambda r: r[5:]),
                                 tie_groups([tuple(r) for r in old], lambda r: r[5:]))

    def test_file_name_index_made_again_after_a_writer_that_dropped_its_triggers(self):
        # A program that rebuilds the photos table loses the triggers; what it writes then is
        # unknown to the index until the next opening makes both again.
        before = self.triggers_named("trg_photo_filename_search_%")
        self.sql("DROP TRIGGER trg_photo_filename_search_update")
        self.sql("UPDATE photos SET original_filename = 'sans-declencheur.jpg' "
                 "WHERE id = 'pho0000008'")
        self.call("catalog_open", {"path": self.catalog})
        answer = self.call("gallery_search", {"params": {"searchText": "DECLENCHEUR"}})
        self.assertEqual([p["id"] for p in answer["photos"]], ["pho0000008"])
        self.assertEqual(self.triggers_named("trg_photo_filename_search_%"), before)

    def test_name_index_unused_without_its_triggers_and_made_again(self):
        # A patient written without the triggers is found by the names themselves until the
        # next opening indexes it.
        expected = [r[0] for r in self.sql(
            "SELECT p.id %s WHERE %s AND s.patient_id = 'pat00001' ORDER BY "
            "COALESCE(p.captured_at_exif, p.created_at, '') DESC, p.id LIMIT 100" % (FROM, BASE))]
        self.assertGreater(len(expected), 0)
        before = self.triggers_named("trg_patient_name_search_%")
        self.sql("DROP TRIGGER trg_patient_name_search_update")
        self.sql("UPDATE patients SET nom = 'Horsindex' WHERE id = 'pat00001'")
        for reopen in (False, True):
            with self.subTest(reopened=reopen):
                if reopen:
                    self.call("catalog_open", {"path": self.catalog})
                answer = self.call("gallery_search", {"params": {"searchText": "HORSINDEX"}})
                self.assertEqual([p["id"] for p in answer["photos"]], expected)
                self.assertEqual(answer["totalCount"], len(expected))
        self.assertEqual(self.triggers_named("trg_patient_name_search_%"), before)

    def test_trash_lists_the_roots_of_the_earlier_statements(self):
        got = [(e["kind"], e["id"]) for e in self.call("trash_list")]
        old = []
        for kind, table in (("patient", "patients"), ("session", "sessions"),
                            ("photo", "photos")):
            old += [(kind, r[0]) for r in self.sql(
                "SELECT id FROM %s WHERE deleted_at IS NOT NULL AND deleted_root = id" % table)]
        self.assertEqual(sorted(got), sorted(old))
        self.assertGreater(len(old), 3)

    def test_trash_counts_per_root(self):
        entries = {e["id"]: e for e in self.call("trash_list")}
        for table, key in (("sessions", "sessionCount"), ("photos", "photoCount")):
            counts = dict(self.sql("SELECT deleted_root, COUNT(*) FROM %s WHERE deleted_root IS "
                                   "NOT NULL GROUP BY deleted_root" % table))
            for root, entry in entries.items():
                if key in entry:
                    self.assertEqual(entry[key], counts.get(root, 0), (table, root))
        self.assertEqual(entries["pat00004"]["sessionCount"], 10)
        self.assertGreater(entries["ses000003"]["photoCount"], 0)

    def test_indexes_made_at_opening_under_the_same_schema_version(self):
        names = {r[0] for r in self.sql("SELECT name FROM sqlite_master WHERE type = 'index'")}
        for name in ("idx_photos_gallery_order", "idx_photos_live_session", "idx_photos_created_at",
                     "idx_photos_deleted_root", "idx_sessions_deleted_root",
                     "idx_patients_deleted_root", "idx_sessions_home_order",
                     "idx_photos_raw_hash_missing", "idx_photo_tags_tag_photo",
                     "idx_sync_queue_spent"):
            self.assertIn(name, names)
        before = self.sql("SELECT MAX(version) FROM schema_version")[0][0]
        self.sql("DROP INDEX idx_photos_gallery_order")
        self.call("catalog_open", {"path": self.catalog})
        self.assertEqual(self.sql("SELECT MAX(version) FROM schema_version")[0][0], before)
        plan = " ".join(r[3] for r in self.sql(
            "EXPLAIN QUERY PLAN SELECT p.id FROM photos p WHERE p.deleted_at IS NULL ORDER BY "
            "COALESCE(p.captured_at_exif, p.created_at, '') DESC, p.id LIMIT 5"))
        self.assertIn("idx_photos_gallery_order", plan)


if __name__ == "__main__":
    unittest.main()
