"""Trash gestures between workstations, each order the shortest known to have hidden or undone
a photo: a trash met by a restore made elsewhere travels whole, and what the trash cascade did
at a pull never goes out over a newer version of the row still waiting there."""
import unittest

from sync_practice import ORPHANED, PracticeCase
from test_sync_convergence import HIDDEN

# A row in the trash under no root: neither its session's list nor the trash shows it.
ROOTLESS = " UNION ALL ".join(
    "SELECT '%s', id FROM %s WHERE deleted_at IS NOT NULL AND deleted_root IS NULL" % (t, t)
    for t in ("patients", "sessions", "photos"))


class TrashGestures(PracticeCase):
    prefix = "zelvio-e2e-sync-gestures-"

    def assert_whole(self, p):
        """No row hidden, orphaned or rootless anywhere, and every catalogue as the server."""
        self.assert_converged(p)
        for ws in p.stations.values():
            self.assertEqual(ws.sql(HIDDEN) + ws.sql(ORPHANED) + ws.sql(ROOTLESS), [], ws.name)

    def seen_trashed_then_restored(self, p, ws, seer, trash, rid):
        """`ws` trashes `rid` (`trash`: the command and its arguments) and `seer` sees it trashed;
        a second later `ws` restores it."""
        ws.call(*trash)
        ws.sync()
        seer.sync()
        p.clock.advance(1)
        ws.call("trash_restore", {"rootId": rid})

    def photos(self, p, ws, pid, sid, *colours):
        return p.import_photos(ws, pid, sid, [p.jpeg("f%d.jpg" % i, c)
                                              for i, c in enumerate(colours)])

    def test_g1_a_trash_met_by_a_restore_takes_one_side_whole(self):
        # A trashes the photo, B sees it; A restores it and syncs; B restores it too, unaware;
        # A trashes it again, last. Taken column by column, deleted_at came from A and
        # deleted_root from B: a photo trashed under no root, shown by no list.
        p, a, b = self.practice("a", "b")
        pid = self.patient(a)
        sid = self.session(a, pid)
        [pho] = self.photos(p, a, pid, sid, "rgb(200,80,60)")
        self.settled(p)
        self.seen_trashed_then_restored(p, a, b, ("photo_delete", {"photoId": pho}), pho)
        a.sync()
        p.clock.advance(1)
        b.call("trash_restore", {"rootId": pho})
        p.clock.advance(1)
        a.call("photo_delete", {"photoId": pho})
        a.sync()
        self.settled(p)
        self.assertEqual(self.held(p, "photos", pho, ["deleted_root"]),
                         {n: (pho,) for n in ("a", "b", "serveur")})
        for ws in (a, b):
            self.assertIn(pho, [e["id"] for e in ws.call("trash_list")], ws.name)
        self.assert_whole(p)

    def test_g2_a_cascade_never_undoes_a_move_that_waits(self):
        # C restores S1 (which B saw trashed), moves a photo of S4 into it and trashes S4; B,
        # unaware, purges S1. At B's pull the moved row waits (its session is gone there) while
        # the trash of S4 takes B's old copy of the photo along: sent as B's own newer change,
        # it brought the photo back into S4's trash everywhere.
        p, b, c = self.practice("b", "c")
        pid = self.patient(c)
        qid = self.patient(c, "Martin", "Léa")
        s4 = self.session(c, pid, "Contrôle")
        s1 = self.session(c, qid)
        pho, stays = self.photos(p, c, pid, s4, "rgb(200,80,60)", "rgb(20,90,160)")
        self.settled(p)
        self.seen_trashed_then_restored(p, c, b, ("session_delete", {"sessionId": s1}), s1)
        self.move(c, pho, qid, s1)
        c.call("session_delete", {"sessionId": s4})
        c.sync()
        p.clock.advance(1)
        b.call("trash_purge", {"rootId": s1})
        b.sync()
        # The moved row waits at B until C, hearing of the purge, keeps the photo in a copy.
        c.sync()
        self.settled(p)
        # The photo lives in the copy of S1 that B's purge made, and its session lists it.
        held = self.held(p, "photos", pho, ["session_id", "deleted_at"])
        [(kept, trashed)] = set(held.values())
        self.assertEqual(trashed, None, held)
        self.assertNotIn(kept, (s1, s4))
        self.assertEqual(set(self.held(p, "sessions", kept,
                                             ["patient_id", "title", "deleted_at"]).values()),
                         {(qid, "Bilan", None)})
        for ws in (b, c):
            listed = [f["id"] for f in ws.call("photo_list_by_session", {"sessionId": kept})]
            self.assertEqual(listed, [pho], ws.name)
            self.assertEqual(ws.sql("SELECT deleted_root FROM photos WHERE id = ?", (stays,)),
                             [(s4,)], ws.name)
        self.assert_whole(p)


if __name__ == "__main__":
    unittest.main()
