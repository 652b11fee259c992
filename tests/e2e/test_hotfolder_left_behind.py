"""What the hot folder does with a picture it could not finish: the error names the cause, and a
picture it took up and left behind (a kill during its import) is taken up again at its next
start, for the session it was meant for, its source removed only once its original is on disk."""
import os
import unittest

from kept_source_case import KeptSourceCase
from test_hotfolder import jpeg
from zelvio_client import catalog_sql


class HotFolderLeftBehindTest(KeptSourceCase):
    prefix = "zelvio-e2e-hot-left-"

    def setUp(self):
        super().setUp()
        self.watch = os.path.join(self.root, "watch")
        os.makedirs(self.watch)

    def app_env(self):
        return {"ZELVIO_HOTFOLDER_TIME_SCALE": "10"}

    def new_catalog(self, slow_ms=0):
        bridge = self.start_app(slow_ms)
        bridge.call("catalog_create", {"params": {"path": self.catalog}})
        pid = bridge.call("patient_create", {"params": {"nom": "Hot", "prenom": "Left"}})
        sids = [bridge.call("session_create", {"params": {"patientId": pid, "title": t}}) for t in ("Un", "Deux")]
        return bridge, pid, sids

    def start(self, bridge, sid, pid):
        bridge.call("hotfolder_start", {"watchPath": self.watch, "sessionId": sid, "patientId": pid})
        bridge.wait_event("hotfolder:started")

    def raw_paths(self, sid):
        return [os.path.normpath(os.path.join(self.catalog, r[0])) for r in catalog_sql(
            self.catalog, "SELECT raw_path FROM photos WHERE session_id = ? AND deleted_at IS NULL", (sid,))]

    def test_a_the_error_names_the_cause_and_the_source_stays(self):
        bridge, pid, (sid, _) = self.new_catalog()
        self.start(bridge, sid, pid)
        # Whole to the completeness check, but no decoder reads it.
        bad = os.path.join(self.watch, "illisible.jpg")
        with open(bad, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0" + os.urandom(3000) + b"\xff\xd9")
        error = bridge.wait_event("hotfolder:error", pred=lambda p: p.get("filename") == "illisible.jpg")
        self.assertRegex(error["error"], r"^Le fichier n'a pas pu être importé : Erreur image: .+")
        self.assertTrue(os.path.exists(bad))

    def test_b_a_picture_left_by_a_kill_is_taken_up_again_for_its_session(self):
        bridge, pid, (first, second) = self.new_catalog(slow_ms=500)
        self.start(bridge, first, pid)
        source = os.path.join(self.watch, "tue.jpg")
        jpeg(source, 12)
        # Killed as its original appears in the session: no row yet, the source stays.
        self.wait_for(self.originals_placed, "no original placed", timeout=30)
        self.kill()
        self.assertTrue(os.path.exists(source))
        self.assertEqual(self.raw_paths(first), [])
        # The next patient's start is later than the file: it is taken up all the same.
        bridge = self.start_app()
        bridge.call("catalog_open", {"path": self.catalog})
        self.start(bridge, second, pid)
        self.wait_for(lambda: self.raw_paths(first) and not os.path.exists(source), "not taken up again")
        self.assertEqual(self.raw_paths(second), [])
        [raw] = self.raw_paths(first)
        self.assert_kept_before_removed(raw, source)


if __name__ == "__main__":
    unittest.main()
