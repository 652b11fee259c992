"""Pulled moves of many photos on a workstation killed while it places their files, or whose
disk is too small or read-only there: the heavier named cases of the randomized sync test
(test_sync_random.py), on its machinery, in a process of their own. By hand,
ZELVIO_SYNC_KILL_SIZE=200x10 moves 200 photos ten times, each time killed once at a random
moment (ZELVIO_SYNC_KILL_SEED draws other moments)."""
import os
import random
import time
import unittest

import test_sync_random as r
from sync_practice import PracticeCase


def sync(ws):
    """One sync, given the time a pull of many photos takes on a loaded machine."""
    return ws.bridge.call("receiver_sync_now", {"practitionerId": "prat-1"}, timeout=600)


class PulledMoves(PracticeCase):
    prefix = "zelvio-e2e-sync-moves-"

    def settle(self, p):
        for _ in range(3):
            for ws in p.stations.values():
                report = sync(ws)
                self.assertEqual((report["error"], report["rowsPending"]), (None, 0), ws.name)

    def test_k1_kills_during_a_pulled_move_leave_no_file_behind(self):
        # B places the files of a move of many photos (some holding one picture) and is killed
        # at a random moment of it, each round once; after its next opening and sync, every row
        # names its files and no file lies in the media folder that no row names. The photos
        # purged at the end leave nothing on B's disk.
        rng = random.Random(os.environ.get("ZELVIO_SYNC_KILL_SEED", "75"))
        count, rounds = (int(x) for x in os.environ.get("ZELVIO_SYNC_KILL_SIZE", "120x3").split("x"))
        p, a, b = self.practice("a", "b")
        # Each file step of a pulled move lasts a little, so that a kill falls inside it.
        b.env["ZELVIO_TEST_SLOW_FILE_STEP_MS"] = "4"
        b.restart()
        patients = [self.patient(a, nom, "Léa") for nom in ("Durand", "Martin")]
        sid = self.session(a, patients[0])
        photos = self.many_photos(p, a, patients[0], sid, count, count // 6)
        self.settle(p)
        self.assertEqual(b.sql("SELECT COUNT(*) FROM photos WHERE raw_path IS NOT NULL"),
                         [(len(photos),)])
        for k in range(rounds):
            dst = patients[(k + 1) % 2]
            p.clock.advance(1)
            new_sid = a.bridge.call("photo_move_to_patient", {
                "photoIds": photos, "targetPatientId": dst, "newSessionTitle": "Tour %d" % k},
                timeout=600)["sessionId"]
            self.assertIsNone(sync(a)["error"])
            folder = b.path("media/patients/%s/sessions/%s" % (dst, new_sid))
            call = b.start_sync()
            deadline = time.time() + 120
            while not any(files for _, _, files in os.walk(folder)):
                self.assertLess(time.time(), deadline, "aucun fichier placé")
                self.assertFalse(b.answered(call), "synchronisation finie sans rien placer")
                time.sleep(0.002)
            # Anywhere from the first file placed to past the commit, while old names go.
            time.sleep(rng.uniform(0, len(photos) * 3 * 0.006))
            finished = b.answered(call)
            b.kill()
            b.restart()
            self.assertIsNone(sync(b)["error"])
            self.assertEqual(self.originals_whole(b), [], "tour %d%s" % (
                k, " (synchronisation déjà finie)" if finished else ""))
            self.assertEqual(b.sql("SELECT COUNT(*) FROM photos WHERE session_id = ?",
                                   (new_sid,)), [(len(photos),)])
        self.settle(p)
        self.assert_converged(p)
        for pid in patients:
            a.call("patient_delete", {"patientId": pid})
            a.call("trash_purge", {"rootId": pid})
        self.settle(p)
        self.assertEqual(b.sql("SELECT COUNT(*) FROM photos"), [(0,)])
        left = [os.path.join(d, f) for d, _, files in os.walk(b.path("media/patients"))
                for f in files]
        self.assertEqual(left, [])

    def test_d1_a_pulled_move_onto_a_full_or_unwritable_folder_loses_no_file(self):
        # The patient the photos move to has its folder on a small disk of its own on B: too
        # small for all the copies, or mounted read-only. No file is lost, and once the disk has
        # room (or is writable), a later sync places everything in the new session.
        if r.NO_NAMESPACE:
            self.skipTest("needs a mount namespace: %s" % r.NO_NAMESPACE)
        for fault in ("disque plein", "dossier en lecture seule"):
            with self.subTest(fault=fault):
                p, a, b = self.practice("a", "b")
                src = self.patient(a, "Durand", "Léa")
                dst = self.patient(a, "Martin", "Noé")
                sid = self.session(a, src)
                photos = self.many_photos(p, a, src, sid, 50, 5)
                self.settle(p)
                folder = b.path("media/patients/%s" % dst)
                os.makedirs(folder, exist_ok=True)
                # Room for a few of the copies only, or none.
                r.mount(folder, 96 << 10 if fault == "disque plein" else 16 << 20,
                      r.MS_RDONLY if fault == "dossier en lecture seule" else 0)
                self.addCleanup(r._libc.umount2, folder.encode(), r.MNT_DETACH)
                p.clock.advance(1)
                new_sid = a.bridge.call("photo_move_to_patient", {
                    "photoIds": photos, "targetPatientId": dst,
                    "newSessionTitle": "Transfert"}, timeout=600)["sessionId"]
                self.assertIsNone(sync(a)["error"])
                for _ in range(2):
                    try:
                        sync(b)
                    except r.CommandError:
                        pass
                    self.assertEqual(self.originals_whole(b), [])
                r.mount(folder, 16 << 20, r.MS_REMOUNT)
                self.settle(p)
                self.assertEqual(self.originals_whole(b), [])
                for pho in photos:
                    self.assert_files_in_session(p, pho, new_sid)
                self.assert_converged(p)


if __name__ == "__main__":
    unittest.main()
