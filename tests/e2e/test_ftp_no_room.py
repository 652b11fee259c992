"""Camera uploads into an upload folder that has no room, or that cannot be written, through the
real program on loopback: nothing stands under a camera's name unless it is whole, what was cut
waits apart and is never imported, and the pictures sent again once the folder is usable again
are imported whole."""
import ftplib
import io
import os
import shutil
import subprocess
import unittest

from kept_source_case import KeptSourceCase
from test_ftp_server import b3, env_for, free_port, jpeg
from zelvio_client import catalog_sql

CUT = ".interrompu"


class UploadFolderWithoutRoomTest(KeptSourceCase):
    prefix = "zelvio-e2e-ftp-room-"

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.mounted = None

    def tearDown(self):
        if self.app:
            self.app.stop()
            self.app = None
        if self.mounted:
            subprocess.run(["umount", self.mounted], check=False)
        super().tearDown()

    def app_env(self):
        return env_for(self.port)

    def mount(self, *args):
        """Mounts over the catalogue's upload folder; skips the test where this is not permitted."""
        upload = os.path.join(self.catalog, "upload")
        done = subprocess.run(["mount"] + list(args) + [upload], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("mount not permitted here: " + done.stderr.strip())
        self.mounted = upload
        return upload

    def start(self, slow_ms=0):
        bridge = self.start_app(slow_ms=slow_ms)
        bridge.call("catalog_create", {"params": {"path": self.catalog}})
        pid = bridge.call("patient_create", {"params": {"nom": "Room", "prenom": "Test"}})
        sid = bridge.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        return bridge, pid, sid

    def login(self, started):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=20)
        ftp.login(started["username"], started["password"])
        return ftp

    def send(self, started, name, data):
        """The server's reply to a STOR of `data` as `name`."""
        ftp = self.login(started)
        try:
            return ftp.storbinary("STOR " + name, io.BytesIO(data))
        except ftplib.Error as e:
            return str(e)
        finally:
            ftp.close()

    def hashes(self, sid):
        return {r[0] for r in catalog_sql(self.catalog, "SELECT raw_content_hash FROM photos WHERE session_id = ? "
                                          "AND deleted_at IS NULL", (sid,))}

    def originals_hashes(self):
        placed = [os.path.join(d, f) for d, _, files in os.walk(os.path.join(self.catalog, "media"))
                  if os.path.basename(d) == "raw" for f in files]
        hashes = []
        for p in placed:
            with open(p, "rb") as f:
                hashes.append(b3(f.read()))
        return sorted(hashes)

    def assert_only_whole_under_final_names(self, upload, sent):
        for name in os.listdir(upload):
            path = os.path.join(upload, name)
            if name.endswith(CUT) or name.startswith(".") or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                self.assertEqual(f.read(), sent[name], "%s stands under its name cut" % name)

    def test_a_uploads_into_a_full_folder_are_kept_apart_then_sent_again_whole(self):
        bridge, pid, sid = self.start(slow_ms=300)
        upload = self.mount("-t", "tmpfs", "-o", "size=1m", "tmpfs")
        started = bridge.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        self.assertEqual(os.path.realpath(started["uploadPath"]), os.path.realpath(upload))
        names = ["ROOM_%d.JPG" % i for i in range(4)]
        sent = {n: jpeg(os.path.join(self.root, n), 40 + i, size="640x480") for i, n in enumerate(names)}
        # Room for one picture and a half: the folder fills during the second one.
        room = os.statvfs(upload).f_bavail * os.statvfs(upload).f_frsize
        # In a folder of its own, which a start leaves alone.
        filler = os.path.join(upload, "remplissage")
        os.mkdir(filler)
        with open(os.path.join(filler, "bloc"), "wb") as f:
            f.write(b"\0" * (room - len(sent[names[0]]) * 3 // 2))
        replies = {}
        for n in names:
            replies[n] = self.send(started, n, sent[n])
            self.assert_only_whole_under_final_names(upload, sent)
        whole = [n for n in names if replies[n].startswith("226")]
        cut = [n for n in names if n not in whole]
        self.assertTrue(cut, "the folder never filled: %s" % replies)
        for n in cut:
            self.assertIn("No space left on device", replies[n])
        self.wait_for(lambda: self.hashes(sid) == {b3(sent[n]) for n in whole}, "the whole ones not imported")
        self.assertEqual(sorted(f for f in os.listdir(upload) if f.endswith(CUT)), sorted(n + CUT for n in cut))
        # A restart of the server neither imports the cut ones nor files them with the refused.
        bridge.call("ftp_stop_server")
        bridge.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        self.assertEqual(sorted(f for f in os.listdir(upload) if f.endswith(CUT)), sorted(n + CUT for n in cut))
        self.assertFalse(os.path.exists(os.path.join(upload, "non-importees")) and
                         os.listdir(os.path.join(upload, "non-importees")))
        self.assertEqual(self.hashes(sid), {b3(sent[n]) for n in whole})
        # Room again: the camera sends the cut ones again and they are imported whole.
        shutil.rmtree(filler)
        for n in cut:
            self.assertTrue(self.send(started, n, sent[n]).startswith("226"), n)
        self.wait_for(lambda: self.hashes(sid) == {b3(d) for d in sent.values()}, "not all imported")
        self.wait_for(lambda: not os.listdir(upload), "left in the upload folder: %s" % os.listdir(upload))
        self.assertEqual(self.originals_hashes(), sorted(b3(d) for d in sent.values()))

    def test_b_an_upload_folder_that_cannot_be_written_takes_nothing_until_it_can(self):
        bridge, pid, sid = self.start()
        upload = os.path.join(self.catalog, "upload")
        started = bridge.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
        # As root a mode is no bar: a read-only view of the folder is.
        self.mount("--bind", upload)
        self.mount("-o", "remount,bind,ro", upload)
        data = jpeg(os.path.join(self.root, "RO_0001.JPG"), 61)
        reply = self.send(started, "RO_0001.JPG", data)
        self.assertFalse(reply.startswith("226"), reply)
        self.assertIn("Read-only file system", reply)
        self.assertEqual(os.listdir(upload), [])
        self.assertEqual(self.hashes(sid), set())
        self.mount("-o", "remount,bind,rw", upload)
        self.assertTrue(self.send(started, "RO_0001.JPG", data).startswith("226"))
        self.wait_for(lambda: self.hashes(sid) == {b3(data)}, "not imported once writable")
        self.wait_for(lambda: not os.listdir(upload), "left in the upload folder")
        self.assertEqual(self.originals_hashes(), [b3(data)])


if __name__ == "__main__":
    unittest.main()
