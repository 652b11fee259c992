"""Photo records through the real program: metadata, listings, duplicate, move and trash, on rows
written beside the program and real JPEG files in the catalogue's session folders."""
import os
import unittest

from zelvio_client import SMALL_JPEG as JPEG, CatalogTestCase

class PhotosTest(CatalogTestCase):
    def patient(self, nom):
        return self.call("patient_create", {"params": {"nom": nom, "prenom": "Test"}})

    def session(self, pid):
        return self.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})

    def row(self, pho, *columns):
        return self.sql("SELECT %s FROM photos WHERE id = ?" % ", ".join(columns), (pho,))[0]

    def test_metadata_commands_clamp_check_and_mark_pending(self):
        pid = self.patient("Metadata")
        sid = self.session(pid)
        pho = self.photo(pid, sid, "meta-1")
        for given, stored in ((9, 5), (-3, 0), (2, 2)):
            self.assertIsNone(self.call("photo_set_rating", {"photoId": pho, "rating": given}))
            self.assertEqual(self.row(pho, "rating", "sync_status"), (stored, "pending"))
        for bad in (3.0, "3"):
            self.assertTrue(self.error("photo_set_rating", {"photoId": pho, "rating": bad})
                            .startswith("invalid args `rating` for command `photo_set_rating`: "
                                        "invalid type:"), bad)
        self.assertIsNone(self.call("photo_set_pick_status", {"photoId": pho, "status": "reject"}))
        self.assertTrue(self.error("photo_set_pick_status", {"photoId": pho, "status": "maybe"})
                        .startswith("Erreur mise à jour: CHECK constraint failed"))
        self.assertEqual(self.row(pho, "pick_status"), ("reject",))
        self.assertEqual(self.error("photo_set_color_label", {"photoId": pho, "colorLabel": "Red"}),
                         'Couleur invalide: Red. Couleurs valides: ["none", "red", "orange", '
                         '"yellow", "green", "blue", "purple"]')
        self.assertIsNone(self.call("photo_set_color_label", {"photoId": pho, "colorLabel": "blue"}))
        self.assertIsNone(self.call("photo_set_notes", {"photoId": pho, "notes": "  à revoir \n"}))
        self.assertEqual(self.row(pho, "color_label", "notes"), ("blue", "à revoir"))
        self.sql("INSERT INTO hashtags (id, label, usage_count) VALUES ('hm1', 'meta-a', 2), "
                 "('hm2', 'meta-b', 7)")
        self.sql("INSERT INTO photo_hashtags (photo_id, hashtag_id) VALUES (?, 'hm1'), (?, 'hm2')",
                 (pho, pho))
        self.assertEqual(self.call("photo_get_metadata", {"photoId": pho}),
                         {"hashtags": [{"id": "hm2", "label": "meta-b", "usageCount": 7},
                                       {"id": "hm1", "label": "meta-a", "usageCount": 2}],
                          "notes": "à revoir"})
        self.assertIsNone(self.call("photo_set_notes", {"photoId": pho, "notes": " \t "}))
        self.assertEqual(self.row(pho, "notes"), (None,))
        self.assertEqual(self.error("photo_get_metadata", {"photoId": "nope"}),
                         "Photo non trouvée: Query returned no rows")

    def test_listing_order_repair_and_trash(self):
        pid = self.patient("Listing")
        sid = self.session(pid)
        self.photo(pid, sid, "list-b", captured_at_exif="2024-05-01 10:00:00",
                   created_at="2024-05-02 00:00:00")
        self.photo(pid, sid, "list-a", captured_at_exif="2024-05-01 10:00:00",
                   created_at="2024-05-01 12:00:00")
        self.photo(pid, sid, "list-c", captured_at_exif=None, created_at="2024-04-01 00:00:00",
                   exif_json='{"iso":100}')
        listed = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual([p["id"] for p in listed], ["list-c", "list-a", "list-b"])
        first = listed[0]
        self.assertEqual(len(first), 40)
        self.assertEqual(list(first), sorted(first))
        self.assertEqual(first["rawPath"],
                         os.path.join(self.catalog, "media/patients/%s/sessions/%s/raw/list-c.jpg"
                                      % (pid, sid)))
        # The original's size is read from the file once and kept.
        self.assertEqual((first["originalWidth"], first["originalHeight"]), (16, 8))
        self.assertEqual(self.row("list-c", "original_width", "original_height"), (16, 8))

        self.assertIsNone(self.call("photo_delete", {"photoId": "list-a"}))
        self.assertEqual(self.row("list-a", "deleted_root"), ("list-a",))
        self.app.wait_log("Photo mise en corbeille: list-a")
        self.assertIsNone(self.call("photo_delete", {"photoId": "unknown"}))
        listed = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual([p["id"] for p in listed], ["list-c", "list-b"])
        by_ids = self.call("photo_get_by_ids", {"photoIds": ["list-b", "nope", "list-a"]})
        self.assertEqual([p["id"] for p in by_ids], ["list-a", "list-b"])
        self.assertEqual(len(by_ids[0]), 44)
        self.assertEqual(by_ids[0]["patientName"], "Listing Test")
        self.assertEqual(self.call("photo_get_by_ids", {"photoIds": []}), [])

    def test_duplicate_shares_the_original_and_copies_the_rest(self):
        pid = self.patient("Duplicate")
        sid = self.session(pid)
        src = self.photo(pid, sid, "dup-src", captured_at_exif="2024-03-05T23:59:59Z",
                         current_sequence=1, notes="n")
        for seq in range(3):
            self.sql("INSERT INTO photo_adjustments_history (photo_id, parameter_path, "
                     "parameter_value, sequence) VALUES (?, 'exposure', ?, ?)", (src, str(seq), seq))
        tag = self.sql("SELECT id FROM tags LIMIT 1")[0][0]
        self.sql("INSERT INTO photo_tags (id, photo_id, tag_id) VALUES ('dup-tag', ?, ?)", (src, tag))
        copy = self.call("photo_duplicate", {"photoId": src})
        self.assertEqual(len(copy), 34)
        self.assertTrue(copy["isDuplicate"])
        self.assertFalse(copy["hasMetadata"])
        self.assertEqual(copy["capturedAtExif"], "2024-03-06T00:00:00Z")
        self.assertEqual(copy["rawPath"], self.call("photo_get_by_ids", {"photoIds": [src]})[0]["rawPath"])
        self.assertTrue(copy["proxyPath"].endswith("/proxy/%s.jpg" % copy["id"]))
        with open(copy["proxyPath"], "rb") as f:
            self.assertEqual(f.read(), JPEG)
        self.assertEqual(self.row(copy["id"], "duplicate_of", "current_sequence", "notes"),
                         (src, 1, "n"))
        self.assertEqual(self.sql("SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = ?",
                                  (copy["id"],)), [(3,)])
        self.assertEqual(self.sql("SELECT tag_id FROM photo_tags WHERE photo_id = ?", (copy["id"],)),
                         [(tag,)])
        listed = self.call("photo_list_by_session", {"sessionId": sid})
        self.assertEqual([p["id"] for p in listed], [src, copy["id"]])
        self.assertEqual(self.error("photo_duplicate", {"photoId": "nope"}),
                         "Photo source introuvable: Query returned no rows")

    def test_move_keeps_shared_originals_and_deletes_the_emptied_session(self):
        src_pid = self.patient("MoveFrom")
        dst_pid = self.patient("MoveTo")
        sid = self.session(src_pid)
        a = self.photo(src_pid, sid, "move-a")
        copy = self.call("photo_duplicate", {"photoId": a})
        shared = self.row(a, "raw_path")[0]
        result = self.call("photo_move_to_patient", {"photoIds": [a], "targetPatientId": dst_pid,
                                                     "newSessionTitle": "Transfert"})
        self.assertEqual(list(result), ["movedCount", "sessionId", "targetPatientName"])
        self.assertEqual((result["movedCount"], result["targetPatientName"]), (1, "MoveTo Test"))
        target = result["sessionId"]
        self.assertEqual(self.sql("SELECT title, patient_id FROM sessions WHERE id = ?", (target,)),
                         [("Transfert", dst_pid)])
        raw, status = self.row(a, "raw_path", "sync_status")
        self.assertEqual(status, "pending")
        self.assertTrue(raw.startswith("media/patients/%s/sessions/%s/raw/" % (dst_pid, target)))
        self.assertTrue(os.path.isfile(os.path.join(self.catalog, raw)))
        # The duplicate still has its original where it was.
        self.assertEqual(self.row(copy["id"], "raw_path"), (shared,))
        self.assertTrue(os.path.isfile(os.path.join(self.catalog, shared)))

        # Moving the duplicate too empties the session, which is deleted, not put in the trash.
        self.call("photo_move_to_patient", {"photoIds": [copy["id"]], "targetPatientId": dst_pid,
                                            "targetSessionId": target})
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sessions WHERE id = ?", (sid,)), [(0,)])
        self.assertFalse(os.path.exists(
            os.path.join(self.catalog, "media", "patients", src_pid, "sessions", sid)))
        self.assertEqual([p["id"] for p in self.call("photo_list_by_session", {"sessionId": target})],
                         [a, copy["id"]])

    def test_move_refusals_and_hostile_paths(self):
        pid = self.patient("Refusals")
        other = self.patient("Other")
        sid = self.session(pid)
        fine = self.photo(pid, sid, "move-fine")
        evil = self.photo(pid, sid, "move-evil", raw_path="../../outside.jpg")
        self.assertEqual(self.error("photo_move_to_patient", {"photoIds": [], "targetPatientId": other}),
                         "Aucune photo à déplacer")
        self.assertTrue(self.error("photo_move_to_patient", {"targetPatientId": other})
                        .startswith("invalid args `photoIds` for command `photo_move_to_patient`"))
        self.assertEqual(self.error("photo_move_to_patient",
                                    {"photoIds": [fine], "targetPatientId": other,
                                     "targetSessionId": sid}),
                         "La session cible n'appartient pas au patient cible")
        sessions = self.sql("SELECT COUNT(*) FROM sessions")
        self.assertEqual(self.error("photo_move_to_patient",
                                    {"photoIds": [fine, evil], "targetPatientId": other,
                                     "targetSessionId": None}),
                         "Erreur déplacement photo move-evil: Chemin hors du catalogue : "
                         "../../outside.jpg")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM sessions"), sessions)
        self.assertEqual(self.row(evil, "session_id"), (sid,))
        raw = self.row(fine, "raw_path")[0]
        self.assertTrue(raw.startswith("media/patients/%s/sessions/%s/" % (pid, sid)))
        self.assertTrue(os.path.isfile(os.path.join(self.catalog, raw)))


if __name__ == "__main__":
    unittest.main()
