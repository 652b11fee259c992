"""Deletions that outlive what they deleted: a picture whose last photo a purge here removed,
imported again after an erasure elsewhere made the server let it go; and a pulled deletion of a
patient while a photo moved out of it is still on its way, a row a page."""
import unittest

from sync_practice import PracticeCase, server_row


class Deletions(PracticeCase):
    prefix = "zelvio-e2e-sync-deletions-"

    def test_a_picture_purged_here_and_erased_elsewhere_is_sent_again_when_imported_again(self):
        # A holds B's photo and has recorded that the server holds its picture; A purges the
        # photo's session, B erases the patient at once and the server lets the picture go.
        for restart in (False, True):
            with self.subTest(restart=restart):
                p, a, b = self.practice("a", "b")
                pid, sid, pho = self.photo(p, b, p.picture("sourire.jpg", "rgb(200,80,60)"))
                self.settled(p, ["b", "a", "a"])
                digest = self.digest(a, pho)
                self.assertEqual(a.sql("SELECT on_server FROM held_media WHERE hash = ?",
                                       (digest,)), [(1,)])
                self.purged_here_erased_there(p, a, b, pid, sid, digest)
                if restart:
                    a.restart()
                p.clock.advance(1)
                _, _, again = self.photo(p, a, p.picture("encore.jpg", "rgb(200,80,60)"), "Martin")
                self.assertEqual(self.digest(a, again), digest)
                self.settled(p)
                self.assertIn(digest, p.store.complete)
                for ws in (a, b):
                    self.assert_original(ws, again, digest)

    def test_a_pulled_deletion_of_a_patient_waits_for_a_photo_moved_out_of_it(self):
        # A moves the photo to another patient, deletes the emptied patient, then rates the
        # photo: at the server the photo's row comes after both deletions, and B pulls a row a
        # page. The patient's deletion must wait for the photo, not only for its session's.
        p, a, b = self.practice("a", "b")
        pid, sid, pho = self.photo(p, a, p.picture("sourire.jpg", "rgb(200,80,60)"))
        self.settled(p)
        digest = self.digest(b, pho)
        dst = self.patient(a, "Martin", "Léa")
        p.clock.advance(1)
        new_sid = self.move(a, pho, dst)
        self.assertIsNone(a.sync()["error"])
        p.clock.advance(1)
        a.call("patient_delete", {"patientId": pid})
        a.call("trash_purge", {"rootId": pid})
        self.assertIsNone(a.sync()["error"])
        p.clock.advance(1)
        a.call("photo_set_rating", {"photoId": pho, "rating": 4})
        self.assertIsNone(a.sync()["error"])
        p.store.page_size = 1
        self.assertIsNone(b.sync()["error"])
        p.store.page_size = 500
        self.settled(p, ["b", "a", "b"])
        for ws in (a, b):
            self.assertEqual(ws.sql("SELECT session_id, deleted_at, rating FROM photos WHERE id = ?",
                                    (pho,)), [(new_sid, None, 4)], ws.name)
            self.assertEqual(ws.sql("SELECT COUNT(*) FROM patients WHERE id = ?", (pid,)), [(0,)])
            self.assert_original(ws, pho, digest)
        self.assertEqual(server_row(p.store, "photos", pho)["session_id"], new_sid)


if __name__ == "__main__":
    unittest.main()
