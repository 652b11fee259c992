"""Back from a backup: a workstation whose catalogue is put back from its own copy, and a practice
server whose data is put back from an older copy, end with what the practice made since, as the
other workstations and the server hold it, and lose nothing either held."""
import os
import shutil
import unittest

from sync_practice import PracticeCase
from zelvio_client import App

ROTATION = '{"deg":90}'
CROP = '{"x":0,"y":0,"width":32,"height":24}'


class Restores(PracticeCase):
    prefix = "zelvio-e2e-sync-restores-"

    def backup(self, p, ws):
        """A copy of the catalogue as docs describe a backup: the open catalogue stays in use."""
        dest = os.path.join(p.root, "sauvegarde-" + ws.name)
        self.assertIsNone(ws.call("catalog_copy_to", {"destPath": dest,
                                                      "switchToDestination": False}))
        return dest

    def put_back(self, ws, backup):
        """The program stopped, the backup put in the catalogue's place, the program started
        again on it."""
        ws.app.stop()
        shutil.rmtree(ws.catalog)
        shutil.copytree(backup, ws.catalog)
        ws.app = App(root=ws.app.root, env=ws.env)
        ws.bridge = ws.app.bridge
        self.assertIs(ws.call("catalog_open", {"path": ws.catalog}), True)

    def edit(self, ws, pho, edit_type, value):
        ws.call("photo_add_edit", {"photoId": pho, "editType": edit_type, "parameterValue": value})

    def histories(self, p, pho):
        """The photo's edit history on each workstation, and its place in it."""
        out = {}
        for n, ws in p.stations.items():
            entries = ws.call("photo_get_all_history", {"photoId": pho})
            [(cursor,)] = ws.sql("SELECT current_sequence FROM photos WHERE id = ?", (pho,))
            out[n] = ([(e["editType"], e["parameterValue"]) for e in entries], cursor)
        return out

    def settle_all(self, p):
        """Every workstation synced until settled; the reports of the first round."""
        first = {n: ws.sync() for n, ws in p.stations.items()}
        self.settled(p)
        return first

    def test_a_workstation_restored_from_its_backup_takes_its_own_later_edits_again(self):
        # A backs up its catalogue, then an edit is made and synced everywhere; the backup is put
        # back in A's place. An edit event of A's own came back as "already here" and was
        # skipped: A showed the photo unedited while B and the server held the rotation, and a
        # crop made afterwards on A gave A and B two different photos for good. The same edit
        # made on B, and A's other kinds of rows, always came back.
        for editor in ("a", "b"):
            with self.subTest(editor=editor):
                p, a, b = self.practice("a", "b")
                pid, sid, pho = self.photo(p, a)
                self.settled(p)
                saved = self.backup(p, a)
                p.clock.advance(1)
                self.edit(p.stations[editor], pho, "rotation", ROTATION)
                a.call("patient_update", {"params": {"id": pid, "nom": "Durand-Pons"}})
                a.call("photo_set_rating", {"photoId": pho, "rating": 4})
                other = self.session(a, pid, "Contrôle")
                a.call("session_delete", {"sessionId": other})
                self.settled(p)
                self.assertEqual(self.histories(p, pho)["b"], ([("rotation", ROTATION)], 0))

                self.put_back(a, saved)
                self.assertEqual(self.histories(p, pho)["a"], ([], -1))
                reports = self.settle_all(p)
                self.assertEqual(self.histories(p, pho),
                                 {n: ([("rotation", ROTATION)], 0) for n in ("a", "b")})
                self.assertIn(pho, reports["a"]["editedPhotoIds"])
                self.assertEqual(self.held(p, "patients", pid, ["nom"])["a"], ("Durand-Pons",))
                self.assertEqual(self.held(p, "photos", pho, ["rating"])["a"], (4,))
                self.assertEqual(self.held(p, "sessions", other, ["deleted_root"])["a"], (other,))

                # An edit made on the restored A follows the one it took back, everywhere.
                p.clock.advance(1)
                self.edit(a, pho, "crop", CROP)
                self.settled(p)
                self.assertEqual(self.histories(p, pho),
                                 {n: ([("rotation", ROTATION), ("crop", CROP)], 1)
                                  for n in ("a", "b")})
                self.assert_converged(p)

    def test_a_server_restored_from_an_older_copy_is_caught_up(self):
        # A sends a photo and a rename, B receives them and sends a patient of its own; the
        # server's data is then put back from a copy taken before all that. A's cursor stood
        # above everything the server numbered for a while: A never received B's session made
        # since, and nobody sent the photo, its picture, the rename or B's patient again.
        # Without the restore, the same steps converge. Once A has sent its rows again the
        # server numbers past B's cursor, and another row stands under it: that tells B. With
        # another identity the numbering may stand above every cursor: the identity tells.
        for restore in (None, "copie plus ancienne", "autre identité"):
            with self.subTest(restore=restore):
                p, a, b = self.practice("a", "b")
                pid = self.patient(a)
                self.settled(p)
                copy = p.store.copy()
                pho = self.photo(p, a, nom="Martin")[2]
                digest = self.digest(a, pho)
                p.clock.advance(1)
                a.call("patient_update", {"params": {"id": pid, "nom": "Durand-Pons"}})
                self.settled(p)
                q = self.patient(b, "Bernard", "Luc")
                self.assertIsNone(b.sync()["error"])
                self.assertIn(digest, p.store.complete)
                if restore:
                    p.store.restore(copy)
                if restore == "autre identité":
                    p.store.receiver_id = "recv-2"
                    p.store.seq += 1000
                p.clock.advance(1)
                r = self.patient(a, "Roux", "Anne")
                new = self.session(b, pid, "Contrôle")
                b.call("session_update_title", {"sessionId": new, "title": "Contrôle à 6 mois"})
                reports = self.settle_all(p)
                self.assert_everywhere(p, "sessions", new, ["title"], ("Contrôle à 6 mois",))
                self.assert_everywhere(p, "patients", pid, ["nom"], ("Durand-Pons",))
                self.assert_everywhere(p, "patients", q, ["nom"], ("Bernard",))
                self.assert_everywhere(p, "patients", r, ["nom"], ("Roux",))
                self.assertIn(digest, p.store.complete)
                for ws in (a, b):
                    self.assert_original(ws, pho, digest)
                self.assert_converged(p)
                # Each workstation said so, in its report and its log (a program without the
                # key says nothing).
                self.assertEqual({n: rep.get("serverWentBack", False)
                                  for n, rep in reports.items()},
                                 {"a": bool(restore), "b": bool(restore)})
                gone_back = "[Sync] le serveur du cabinet est revenu en arrière ("
                if restore == "copie plus ancienne":
                    a.app.wait_log(gone_back + "séquence ")
                    b.app.wait_log(" au lieu de patients/%s@" % q)
                elif restore:
                    for ws in (a, b):
                        ws.app.wait_log(gone_back + "identité recv-2 au lieu de recv-1)")
                # Once settled, nothing is sent again.
                again = {n: ws.sync() for n, ws in p.stations.items()}
                self.assertEqual({n: (rep["pushed"], rep.get("serverWentBack", False))
                                  for n, rep in again.items()},
                                 {"a": (0, False), "b": (0, False)})

if __name__ == "__main__":
    unittest.main()
