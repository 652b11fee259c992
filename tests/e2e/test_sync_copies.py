"""The copy of a session deleted elsewhere: made only for a photo this workstation alone still
holds in it once the pull is applied, and taking the trash that any pull brings for the
session or its photos, whatever order the trash and the deletion arrive in."""
import unittest

from sync_practice import ORPHANED, PracticeCase
from test_sync_convergence import HIDDEN
from test_sync_random import rehomed


class SessionCopies(PracticeCase):
    prefix = "zelvio-e2e-sync-copies-"

    def assert_whole(self, p):
        self.assert_converged(p)
        for ws in p.stations.values():
            self.assertEqual(ws.sql(HIDDEN) + ws.sql(ORPHANED), [], ws.name)

    def test_a_session_a_move_emptied_is_not_brought_back_empty(self):
        # A erases B's patient unsynced; B moves A's photo into a new session of that patient,
        # which empties and deletes the photo's old session. At A's pull the move cannot land,
        # and the photo it held was no photo of A's alone: no copy of the old session, which
        # would come back empty once the erasure takes the photo on B.
        for there in ("effacement", "rien", "corbeille"):
            with self.subTest(there=there):
                p, a, b = self.practice("a", "b")
                pid = self.patient(a)
                sid = self.session(a, pid, "Séance 1")
                [pho] = p.import_photos(a, pid, sid, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                a.sync()
                other = self.patient(b, "Martin", "Léa")
                self.settled(p)
                if there == "effacement":
                    a.call("patient_erase_immediate", {"patientId": other})
                elif there == "corbeille":
                    a.call("patient_delete", {"patientId": other})
                p.clock.advance(1)
                new_sid = self.move(b, pho, other)
                for ws in (b, a, b, a):
                    self.assertIsNone(ws.sync()["error"], ws.name)
                self.settled(p)
                copy = rehomed(sid)
                for ws in (a, b):
                    self.assertEqual(ws.sql("SELECT id FROM sessions WHERE id IN (?, ?)",
                                            (sid, copy)), [], ws.name)
                    self.assertEqual(ws.sql("SELECT id FROM sessions WHERE patient_id = ?",
                                            (pid,)), [], ws.name)
                self.assertIsNone(self.held(p, "sessions", copy, ["id"])["serveur"])
                # Erased, the photo is gone from both (the server keeps its tombstone).
                kept = {"effacement": None, "rien": (new_sid, None),
                        "corbeille": (new_sid, other)}[there]
                held = self.held(p, "photos", pho, ["session_id", "deleted_root"])
                self.assertEqual((held["a"], held["b"]), (kept, kept))
                self.assert_whole(p)

    def assert_copy_trashed(self, p, sid, photos):
        """The copy of `sid` is in the trash as its own root, everywhere, with `photos` in it."""
        copy = rehomed(sid)
        self.assertEqual(set(self.held(p, "sessions", copy, ["deleted_root"]).values()), {(copy,)})
        for pho in photos:
            self.assertEqual(set(self.held(p, "photos", pho, ["session_id", "deleted_root"])
                                 .values()), {(copy, copy)}, pho)
        for ws in p.stations.values():
            self.assertIn(copy, [e["id"] for e in ws.call("trash_list")], ws.name)
        self.assert_whole(p)

    def shared_session(self):
        """Three workstations that all hold A's session of one photo."""
        p, a, b, c = self.practice("a", "b", "c")
        pid, sid, _ = self.photo(p, a)
        self.settled(p)
        return p, a, b, c, pid, sid

    def import_unseen(self, p, ws, pid, sid, purger):
        """`ws` imports a photo into the session that `purger` trashes and purges unaware."""
        new = p.import_photos(ws, pid, sid, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
        purger.call("session_delete", {"sessionId": sid})
        purger.call("trash_purge", {"rootId": sid})
        return new

    def test_a_copy_takes_a_trash_of_its_session_made_elsewhere(self):
        # C trashes and purges the session; A, unaware, imports a second photo into it; B trashes
        # the session with that photo. When A's one pull brings both, the deletion was applied
        # first and B's trash of the session was lost: A's copy was live and undid B's trash.
        # Made before B's trash reached A, the copy undid it too.
        orders = {"même pull": ("ab", "bca"), "corbeille d'abord": ("ab", "baca"),
                  "copie d'abord": ("abca", "ba")}
        for order, (before, after) in orders.items():
            with self.subTest(order=order):
                p, a, b, c, pid, sid = self.shared_session()
                [new] = self.import_unseen(p, a, pid, sid, purger=c)
                for n in before:
                    self.assertIsNone(p.stations[n].sync()["error"], n)
                p.clock.advance(1)
                b.call("session_delete", {"sessionId": sid})
                for n in after:
                    self.assertIsNone(p.stations[n].sync()["error"], n)
                self.settled(p)
                self.assert_copy_trashed(p, sid, [new])

    def test_photos_kept_in_a_copy_stay_in_the_trash_they_were_put_in(self):
        # C imports into the session; A, unaware, trashes and purges it; C trashes it with its
        # photo; B, told of nothing, imports into it. When B's one pull brings C's trash and A's
        # purge, both photos were live in B's copy; B's photo is in the trash with the copy, and
        # so is C's once C makes its own.
        for order, syncs in {"même pull": "cab", "corbeille d'abord": "cbab",
                             "copie d'abord": "abc"}.items():
            with self.subTest(order=order):
                p, a, b, c, pid, sid = self.shared_session()
                [theirs] = self.import_unseen(p, c, pid, sid, purger=a)
                p.clock.advance(1)
                c.call("session_delete", {"sessionId": sid})
                [mine] = p.import_photos(b, pid, sid, [p.jpeg("face.jpg", "rgb(90,160,20)")])
                for n in syncs:
                    self.assertIsNone(p.stations[n].sync()["error"], n)
                # B's copy takes only its own photo: C's waits, on A too, until C keeps it in
                # its copy, the same one.
                p.settle(1)
                self.settled(p)
                self.assert_copy_trashed(p, sid, [theirs, mine])

    def test_a_copy_keeps_no_photo_this_workstation_received(self):
        # B makes a session S1 with a photo and a session S2; C imports a photo of its own into
        # S1, unsynced; A moves B's photo out of S1, which empties and deletes it; B, unaware,
        # imports a second photo into S1 and syncs, then A; B moves that second photo into S2,
        # unsynced. C's copy of S1 keeps its own photo only: sent in it, the photo C received
        # would undo B's move everywhere. B syncing first is the control.
        for first in ("c", "b"):
            with self.subTest(first_to_sync=first):
                p, a, b, c = self.practice("a", "b", "c")
                pid = self.patient(b)
                s1 = self.session(b, pid, "Séance 1")
                [moved] = p.import_photos(b, pid, s1, [p.jpeg("sourire.jpg", "rgb(200,80,60)")])
                s2 = self.session(b, pid, "Séance 2")
                self.settled(p)
                [own] = p.import_photos(c, pid, s1, [p.jpeg("profil.jpg", "rgb(20,90,160)")])
                p.clock.advance(1)
                self.move(a, moved, self.patient(a, "Martin", "Léa"))
                [second] = p.import_photos(b, pid, s1, [p.jpeg("face.jpg", "rgb(90,160,20)")])
                for ws in (b, a):
                    self.assertIsNone(ws.sync()["error"], ws.name)
                p.clock.advance(1)
                self.assertEqual(self.move(b, second, pid, s2), s2)
                for ws in (c, b) if first == "c" else (b, c):
                    self.assertIsNone(ws.sync()["error"], ws.name)
                self.settled(p)
                self.assert_everywhere(p, "photos", second, ["session_id", "deleted_at"], (s2, None))
                self.assert_files_in_session(p, second, s2)
                self.assert_everywhere(p, "photos", own, ["session_id", "deleted_at"],
                                       (rehomed(s1), None))
                self.assert_whole(p)

if __name__ == "__main__":
    unittest.main()
