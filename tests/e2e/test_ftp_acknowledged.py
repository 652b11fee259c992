"""What the camera FTP server does with what a camera believes it delivered, through the real
program on loopback: a cut upload never passes for a picture, a picture is removed from the
upload folder only once its original is on disk, and a picture acknowledged before a kill still
reaches the session it was sent for (or is told, with its reason, and kept aside until a later
start can file it there)."""
import ftplib
import io
import os
import unittest

from kept_source_case import KeptSourceCase
from test_ftp_server import b3, env_for, free_port, jpeg
from zelvio_client import catalog_sql


def pictures(folder):
    """What a folder shows, hidden names aside."""
    return sorted(n for n in os.listdir(folder) if not n.startswith("."))


class AcknowledgedPictureTest(KeptSourceCase):
    prefix = "zelvio-e2e-ftp-ack-"
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.extra_env = {}

    def app_env(self):
        return dict(env_for(self.port), **self.extra_env)

    def login(self, started):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login(started["username"], started["password"])
        return ftp

    def hashes(self, sid):
        return {r[0] for r in catalog_sql(self.catalog, "SELECT raw_content_hash FROM photos WHERE session_id = ? "
                                          "AND deleted_at IS NULL", (sid,))}

    def copies(self, sid):
        """How many photos of the session hold each picture."""
        return dict(catalog_sql(self.catalog, "SELECT raw_content_hash, COUNT(*) FROM photos WHERE session_id = ? "
                                "AND deleted_at IS NULL GROUP BY 1", (sid,)))

    def send_then_kill(self, bridge, sid, stem, n=3):
        """The server started for `sid` acknowledges `n` pictures; the program is killed as the
        first original appears, all of them told complete and none filed."""
        started = bridge.call("ftp_start_server", {"sessionId": sid, "patientId": self.pid})
        sent = [jpeg(os.path.join(self.root, "%s_%d.JPG" % (stem, i)), 40 + i) for i in range(n)]
        ftp = self.login(started)
        for i, data in enumerate(sent):
            self.assertTrue(ftp.storbinary("STOR %s_%d.JPG" % (stem, i), io.BytesIO(data)).startswith("226"))
            yield started, i
        self.wait_for(self.originals_placed, "no original placed", timeout=30)
        self.kill()
        self.sent = sent

    def restarted(self, slow_ms=0):
        """The program started again on the catalogue; answers the bridge and where its log begins."""
        seen = len(self.app.log_text())
        bridge = self.start_app(slow_ms=slow_ms)
        bridge.call("catalog_open", {"path": self.catalog})
        return bridge, seen

    def new_catalog(self):
        bridge = self.start_app(slow_ms=400)
        bridge.call("catalog_create", {"params": {"path": self.catalog}})
        pid = bridge.call("patient_create", {"params": {"nom": "Ack", "prenom": "Test"}})
        first = bridge.call("session_create", {"params": {"patientId": pid, "title": "Premier"}})
        second = bridge.call("session_create", {"params": {"patientId": pid, "title": "Suivant"}})
        self.pid = pid
        return bridge, pid, first, second

    def one_session_started(self, nom):
        """The program on a catalogue of one patient and one session, the server started for it."""
        bridge = self.start_app()
        bridge.call("catalog_create", {"params": {"path": self.catalog}})
        pid = bridge.call("patient_create", {"params": {"nom": nom, "prenom": "Test"}})
        sid = bridge.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        started = bridge.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        return bridge, pid, sid, started

    def test_a_cut_upload_never_stands_under_the_camera_name_nor_is_kept_as_a_picture(self):
        bridge, pid, sid, started = self.one_session_started("Cut")
        upload = started["uploadPath"]
        whole = jpeg(os.path.join(self.root, "CUT_0001.JPG"), 7, size="320x240")
        ftp = self.login(started)
        # The client closes its data connection early: the server cannot tell it from an end.
        self.assertTrue(ftp.storbinary("STOR CUT_0001.JPG", io.BytesIO(whole[: len(whole) * 6 // 10]))
                        .startswith("226"))
        bridge.wait_event("ftp:incomplete", pred=lambda p: p["filename"] == "CUT_0001.JPG")
        self.assertEqual(os.listdir(upload), ["CUT_0001.JPG.interrompu"])
        # Shown to the connection that sent it under the name it sent; hidden from any other.
        self.assertEqual(ftp.nlst(), ["CUT_0001.JPG"])
        ftp.quit()
        other = self.login(started)
        self.assertEqual(other.nlst(), [])
        other.quit()
        bridge.call("ftp_stop_server")
        bridge.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        # A restart neither imports it nor keeps it among the whole pictures an import refused.
        self.assertEqual(os.listdir(upload), ["CUT_0001.JPG.interrompu"])
        self.assertEqual(self.hashes(sid), set())
        # Sent again whole, the picture takes its name and is imported.
        ftp = self.login(started)
        ftp.storbinary("STOR CUT_0001.JPG", io.BytesIO(whole))
        ftp.quit()
        self.wait_for(lambda: b3(whole) in self.hashes(sid), "the whole picture was not imported")

    def test_b_an_upload_goes_only_once_its_original_and_folder_are_synced(self):
        bridge, pid, sid, started = self.one_session_started("Sync")
        upload = started["uploadPath"]
        data = jpeg(os.path.join(self.root, "SYNC_0001.JPG"), 9)
        ftp = self.login(started)
        ftp.storbinary("STOR SYNC_0001.JPG", io.BytesIO(data))
        ftp.quit()
        self.wait_for(lambda: b3(data) in self.hashes(sid) and not os.listdir(upload), "not imported")
        raw = catalog_sql(self.catalog, "SELECT raw_path FROM photos WHERE session_id = ?", (sid,))[0][0]
        raw = os.path.normpath(os.path.join(self.catalog, raw))
        self.assert_kept_before_removed(raw, os.path.join(upload, "SYNC_0001.JPG"))

    def test_c_a_picture_acknowledged_before_a_kill_reaches_its_own_session(self):
        bridge, pid, first, second = self.new_catalog()
        started = bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        upload = started["uploadPath"]
        sent = [jpeg(os.path.join(self.root, "ACK_%d.JPG" % i), 20 + i) for i in range(3)]
        ftp = self.login(started)
        for i, data in enumerate(sent):
            self.assertTrue(ftp.storbinary("STOR ACK_%d.JPG" % i, io.BytesIO(data)).startswith("226"))
        # Killed as the first original appears: all three were told complete, none is in.
        self.wait_for(self.originals_placed, "no original placed", timeout=30)
        self.kill()
        self.assertEqual(len(os.listdir(upload)), 3)
        bridge = self.start_app()
        bridge.call("catalog_open", {"path": self.catalog})
        # The next patient's start: the three still go to the session they were sent for.
        bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})
        self.wait_for(lambda: {b3(d) for d in sent} <= self.hashes(first), "missing from their session")
        self.wait_for(lambda: not os.listdir(upload), "left in the upload folder")
        self.assertEqual(self.hashes(second), set())
        self.assertEqual(bridge.call("ftp_get_status")["notImported"], [])

    def test_d_one_whose_session_is_gone_is_told_and_listed_with_its_reason(self):
        bridge, pid, first, second = self.new_catalog()
        started = bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        upload = started["uploadPath"]
        data = jpeg(os.path.join(self.root, "GONE_0001.JPG"), 31)
        ftp = self.login(started)
        ftp.storbinary("STOR GONE_0001.JPG", io.BytesIO(data))
        self.wait_for(self.originals_placed, "no original placed", timeout=30)
        self.kill()
        catalog_sql(self.catalog, "UPDATE sessions SET deleted_at = datetime('now') WHERE id = ?", (first,))
        bridge = self.start_app()
        bridge.call("catalog_open", {"path": self.catalog})
        bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})
        told = bridge.wait_event("ftp:not-imported", timeout=60)
        kept = os.path.join(upload, "non-importees", "GONE_0001.JPG")
        self.assertEqual(told, {"filename": "GONE_0001.JPG", "keptAt": kept, "sessionId": first,
                                "reason": "La séance ouverte a été supprimée : photo non rangée"})
        self.assertEqual(bridge.call("ftp_get_status")["notImported"], [told])
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.hashes(second), set())

    def test_d2_pictures_kept_aside_reach_their_own_session_once_it_is_back(self):
        bridge, pid, first, second = self.new_catalog()
        later = bridge.call("session_create", {"params": {"patientId": pid, "title": "Plus tard"}})
        # (picture, the session it was sent for, how it came to be kept aside)
        kept = [("REFUS.JPG", second, "refused while the server ran for its session, then trashed"),
                ("TUE.JPG", first, "acknowledged before a kill; its session trashed at the next start")]
        sent = {n: jpeg(os.path.join(self.root, n), 40 + i) for i, (n, _, _) in enumerate(kept)}
        started = bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})
        upload, aside = started["uploadPath"], os.path.join(started["uploadPath"], "non-importees")
        bridge.call("session_delete", {"sessionId": second})
        ftp = self.login(started)
        ftp.storbinary("STOR REFUS.JPG", io.BytesIO(sent["REFUS.JPG"]))
        ftp.quit()
        bridge.wait_event("ftp:not-imported", timeout=60, pred=lambda p: p["filename"] == "REFUS.JPG")
        bridge.call("ftp_stop_server")
        bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        ftp = self.login(started)
        self.assertTrue(ftp.storbinary("STOR TUE.JPG", io.BytesIO(sent["TUE.JPG"])).startswith("226"))
        ftp.close()
        self.wait_for(self.originals_placed, "no original placed", timeout=30)
        self.kill()
        self.assertIn("TUE.JPG", os.listdir(upload))

        bridge = self.start_app()
        bridge.call("catalog_open", {"path": self.catalog})
        bridge.call("session_delete", {"sessionId": first})
        bridge.call("ftp_start_server", {"sessionId": later, "patientId": pid})
        bridge.wait_event("ftp:not-imported", timeout=60, pred=lambda p: p["filename"] == "TUE.JPG")
        self.kill()
        # A file of the practice's own among them carries no session: no start takes it.
        with open(os.path.join(aside, "PERSO.JPG"), "wb") as f:
            f.write(jpeg(os.path.join(self.root, "PERSO.JPG"), 60))
        self.assertEqual(pictures(aside), ["PERSO.JPG", "REFUS.JPG", "TUE.JPG"])

        # Their sessions back from the trash, a start of the server for a third files each into its
        # own, once, and leaves nothing of them where they were kept.
        bridge = self.start_app()
        bridge.call("catalog_open", {"path": self.catalog})
        for sid in (first, second):
            bridge.call("trash_restore", {"rootId": sid})
        bridge.call("ftp_start_server", {"sessionId": later, "patientId": pid})
        for name, sid, how in kept:
            self.wait_for(lambda: b3(sent[name]) in self.hashes(sid), "%s (%s) not in its session" % (name, how))
        self.wait_for(lambda: pictures(aside) == ["PERSO.JPG"], "the kept pictures were not taken up")
        for name, sid, how in kept:
            self.assertEqual(catalog_sql(self.catalog, "SELECT session_id FROM photos WHERE raw_content_hash = ?",
                                         (b3(sent[name]),)), [(sid,)], how)
        self.assertEqual(self.hashes(later), set())
        self.assertEqual(pictures(upload), ["non-importees"])
        self.assertEqual(bridge.call("ftp_get_status")["notImported"], [])

    def test_e_a_start_for_another_session_says_which_session_it_files_into(self):
        bridge, pid, first, second = self.new_catalog()
        started = bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        self.assertEqual(started["sessionId"], first)
        again = bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})
        self.assertEqual(again, started)
        self.assertEqual(bridge.call("ftp_get_status")["sessionId"], first)
        bridge.call("ftp_stop_server")
        self.assertIsNone(bridge.call("ftp_get_status")["sessionId"])
        self.assertEqual(bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})["sessionId"],
                         second)

    def test_f_without_extended_attributes_an_upload_is_synced_before_its_226_and_kept_for_its_session(self):
        # As on a USB disk or a share that keeps no extended attributes.
        self.extra_env = {"ZELVIO_TEST_NO_XATTR": "1"}
        bridge, pid, first, second = self.new_catalog()
        for started, i in self.send_then_kill(bridge, first, "NOX"):
            upload = started["uploadPath"]
            # Answered 226: its bytes, then its name, are on disk.
            name = os.path.join(upload, "NOX_%d.JPG" % i)
            steps = self.release_steps()
            self.assertIn(("sync", name), steps)
            self.assertIn(("sync-dir", upload), steps[steps.index(("sync", name)) + 1:])
        bridge, seen = self.restarted()
        bridge.call("ftp_start_server", {"sessionId": second, "patientId": pid})
        self.wait_for(lambda: {b3(d) for d in self.sent} <= self.hashes(first), "missing from their session")
        self.wait_for(lambda: not os.listdir(upload), "left in the upload folder")
        self.assertEqual(self.hashes(second), set())
        self.assertEqual(bridge.call("ftp_get_status")["notImported"], [])
        log = self.app.log_text()[seen:]
        self.assertEqual(log.count("séance de chaque photo notée dans un fichier caché à côté de chaque photo"), 1)
        self.assertEqual(log.count("3 photo(s) d'une séance précédente reprise(s)"), 1)

    def test_g_a_picture_sent_again_after_a_kill_in_the_hand_off_is_filed_once(self):
        bridge, pid, first, second = self.new_catalog()
        for started, _ in self.send_then_kill(bridge, first, "RES"):
            upload = started["uploadPath"]
        # Slow again, so that the start's taking up and the resend are imported side by side.
        bridge, seen = self.restarted(slow_ms=400)
        started = bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        # A stop and a start while that taking up runs take nothing up again.
        bridge.call("ftp_stop_server")
        started = bridge.call("ftp_start_server", {"sessionId": first, "patientId": pid})
        # The camera, which never had the last 226, sends that picture again under its name.
        ftp = self.login(started)
        self.assertTrue(ftp.storbinary("STOR RES_2.JPG", io.BytesIO(self.sent[2])).startswith("226"))
        ftp.quit()
        self.wait_for(lambda: {b3(d) for d in self.sent} <= self.hashes(first) and not os.listdir(upload)
                      and not bridge.call("ftp_pending_transfers")["ingesting"], "not all filed", timeout=90)
        self.assertEqual(self.copies(first), {b3(d): 1 for d in self.sent})
        self.assertEqual(self.app.log_text()[seen:].count("photo(s) d'une séance précédente reprise(s)"), 1)


if __name__ == "__main__":
    unittest.main()
