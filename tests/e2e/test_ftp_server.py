"""The camera FTP server through the real program, with real clients on loopback: Python's
ftplib, curl and lftp upload pictures that reach the session's photo rows."""
import ftplib
import io
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from zelvio_client import App, CatalogTestCase, CommandError
from ports import free_port


def jpeg(path, seed, size="64x48"):
    """A real JPEG whose pixels differ with the seed, so that no two are duplicates."""
    colour = "rgb(%d,%d,%d)" % (seed * 37 % 256, seed * 91 % 256, seed * 53 % 256)
    # Noise gives a large picture a large file, whose reading and decoding take their time.
    noise = ["+noise", "Gaussian"] if size != "64x48" else []
    subprocess.run(["convert", "-size", size, "gradient:%s-white" % colour] + noise + ["-quality", "85", "jpg:" + path],
                   check=True)
    with open(path, "rb") as f:
        return f.read()


def b3(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True).stdout.decode().strip()


def env_for(port):
    return {"ZELVIO_FTP_LISTEN": "127.0.0.1:%d" % port, "ZELVIO_FTP_PASSIVE_PORTS": "0-0",
            "ZELVIO_FTP_ROUTE_PROBE": "127.0.0.1:9"}


class FtpCase(CatalogTestCase):
    """A catalogue with one session, the server started for it, and ways to watch what arrives."""

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Ftp", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.other_sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Autre"}})
        status = cls.bridge.call("ftp_get_status")
        assert status == {"isRunning": False, "port": cls.port, "connectedDevice": None, "sessionId": None,
                          "notImported": []}, status
        cls.started = cls.bridge.raw("ftp_start_server", {"sessionId": cls.sid, "patientId": cls.pid})["ok"]
        cls.upload = cls.started["uploadPath"]
        cls.files = tempfile.mkdtemp(prefix="zelvio-ftp-files-")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.files])
        super().tearDownClass()

    def login(self):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=10)
        ftp.login(self.started["username"], self.started["password"])
        return ftp

    def rows(self):
        return self.sql("SELECT original_filename FROM photos WHERE session_id = ? AND deleted_at IS NULL ORDER BY original_filename",
                        (self.sid,))

    def wait_rows(self, n, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            rows = self.rows()
            if len(rows) >= n:
                return rows
            time.sleep(0.1)
        self.fail("rows %r, expected %d" % (self.rows(), n))

    def events_until(self, name, pred=None, timeout=30):
        """The ftp: events received up to and including `name`."""
        seen = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            msg = self.bridge.events.get(timeout=max(0.1, deadline - time.time()))
            if msg["event"].startswith("ftp:"):
                seen.append((msg["event"], msg["payload"]))
                if msg["event"] == name and (pred is None or pred(msg["payload"])):
                    return seen
        self.fail("no %s in %r" % (name, seen))

    def drain_events(self):
        while not self.bridge.events.empty():
            self.bridge.events.get()

    def hashes(self):
        return {r[0] for r in self.sql("SELECT raw_content_hash FROM photos WHERE session_id = ? AND deleted_at IS NULL",
                                       (self.sid,))}

    def wait_hashes(self, expected, timeout=60):
        """Waits until every picture of `expected` (their bytes) is a photo of the session, whole."""
        want = {b3(data) for data in expected}
        deadline = time.time() + timeout
        while time.time() < deadline:
            if want <= self.hashes() and not self.call("ftp_pending_transfers")["ingesting"]:
                return
            time.sleep(0.1)
        self.fail("missing pictures: %d of %d" % (len(want - self.hashes()), len(want)))

    def wait_upload_empty(self, timeout=10):
        deadline = time.time() + timeout
        while os.listdir(self.upload) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(os.listdir(self.upload), [])

    def named(self, stem):
        """The session's photos whose name starts with `stem`: (name, content hash), in order."""
        return self.sql("SELECT original_filename, raw_content_hash FROM photos WHERE session_id = ? "
                        "AND deleted_at IS NULL AND original_filename LIKE ? ORDER BY 1, 2", (self.sid, stem + "%"))


class FtpServerTest(FtpCase):
    port = free_port()
    app_env = env_for(port)

    def test_a_start_answers_the_address_and_login_and_keeps_its_session(self):
        self.assertEqual(list(self.started), ["ipAddress", "port", "uploadPath", "username", "password", "sessionId"])
        self.assertEqual(self.started["sessionId"], self.sid)
        self.assertEqual(self.started["ipAddress"], "127.0.0.1")
        self.assertEqual(self.started["port"], self.port)
        self.assertEqual(self.started["username"], "zelvio")
        self.assertRegex(self.started["password"], r"^[A-Za-z0-9]{16}$")
        self.assertNotIn(self.started["password"], self.app.log_text())
        again = self.call("ftp_start_server", {"sessionId": self.other_sid, "patientId": self.pid})
        self.assertEqual(again, self.started)
        self.assertTrue(self.call("ftp_get_status")["isRunning"])

    def test_b_ftplib_login_store_restart_rename_list_delete(self):
        self.drain_events()
        bad = ftplib.FTP()
        bad.connect("127.0.0.1", self.port, timeout=10)
        self.assertTrue(bad.getwelcome().startswith("220 zelvio FTP Server Ready"))
        with self.assertRaises(ftplib.error_perm) as e:
            bad.login("zelvio", "wrong")
        self.assertEqual(str(e.exception), "530 Login incorrect.")
        bad.close()

        ftp = self.login()
        connected = self.bridge.wait_event("ftp:connected")
        self.assertEqual(list(connected), ["ipAddress", "connectedAt"])
        self.assertRegex(connected["ipAddress"], r"^Connecté \(trace: .+\)$")
        self.assertEqual(self.call("ftp_get_status")["connectedDevice"], connected)

        # A plain STOR over PASV.
        data = jpeg(os.path.join(self.files, "a.jpg"), 1)
        ftp.set_pasv(True)
        ftp.storbinary("STOR IMG_0001.JPG", io.BytesIO(data))
        seen = self.events_until("ftp:processing")
        self.assertEqual(seen[0], ("ftp:upload-start", {"filename": "IMG_0001.JPG", "bytes": 0}))
        self.assertEqual(seen[-1], ("ftp:processing", {"filename": "IMG_0001.JPG", "bytes": 0}))
        self.assertEqual(self.wait_rows(1), [("IMG_0001.JPG",)])

        # EPSV, a first half, then REST and the rest.
        data = jpeg(os.path.join(self.files, "b.jpg"), 2)
        half = len(data) // 2
        ftp.sendcmd("TYPE I")
        ftp.af = socket.AF_INET6  # ftplib asks for EPSV only off IPv4
        ftp.storbinary("STOR IMG_0002.part", io.BytesIO(data[:half]))
        ftp.storbinary("STOR IMG_0002.part", io.BytesIO(data[half:]), rest=half)
        ftp.af = socket.AF_INET
        start = self.events_until("ftp:upload-start", pred=lambda p: p["bytes"] == half)
        self.assertIn(("ftp:upload-start", {"filename": "IMG_0002.part", "bytes": half}), start)
        self.assertEqual(ftp.size("IMG_0002.part"), len(data))
        ftp.rename("IMG_0002.part", "IMG_0002.jpg")
        self.events_until("ftp:processing", pred=lambda p: p["filename"] == "IMG_0002.jpg")
        self.assertEqual(self.wait_rows(2), [("IMG_0001.JPG",), ("IMG_0002.jpg",)])

        # A cut picture is kept and reported; LIST shows it, DELE removes it.
        cut = jpeg(os.path.join(self.files, "c.jpg"), 3)[:-100]
        ftp.storbinary("STOR IMG_0003.jpg", io.BytesIO(cut))
        self.assertEqual(self.events_until("ftp:incomplete")[-1], ("ftp:incomplete", {"filename": "IMG_0003.jpg"}))
        listing = []
        ftp.retrlines("LIST", listing.append)
        self.assertEqual(len(listing), 1, listing)
        self.assertTrue(listing[0].startswith("-rw-r--r--") and listing[0].endswith(" IMG_0003.jpg"), listing)
        self.assertEqual(ftp.nlst(), ["IMG_0003.jpg"])
        ftp.delete("IMG_0003.jpg")
        self.assertEqual(os.listdir(self.upload), [])
        self.assertEqual(self.call("ftp_pending_transfers"), {"receiving": 0, "stalled": 0, "ingesting": 0})

        # Folders, and active mode refused.
        ftp.mkd("DCIM")
        ftp.cwd("DCIM")
        self.assertEqual(ftp.pwd(), "/DCIM")
        ftp.cwd("..")
        ftp.rmd("DCIM")
        with self.assertRaises(ftplib.error_perm) as e:
            ftp.sendcmd("PORT 127,0,0,1,4,1")
        self.assertTrue(str(e.exception).startswith("502"))
        ftp.quit()
        self.assertIsNone(self.bridge.wait_event("ftp:disconnected"))
        self.assertIsNone(self.call("ftp_get_status")["connectedDevice"])

    def test_b2_an_upload_cut_by_the_client_fails(self):
        self.drain_events()
        ftp = self.login()
        ftp.sendcmd("TYPE I")
        data = ftp.transfercmd("STOR reset.jpg")
        data.sendall(b"\xff\xd8" + b"x" * 5000)
        time.sleep(0.2)
        data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()  # a reset, not an end of file
        seen = self.events_until("ftp:upload-failed")
        self.assertEqual(seen[-1], ("ftp:upload-failed", {"filename": "reset.jpg", "bytes": 0}))
        self.assertNotIn("ftp:processing", [e for e, _ in seen])
        with self.assertRaises(ftplib.error_temp):
            ftp.voidresp()
        self.assertEqual(self.call("ftp_pending_transfers"), {"receiving": 0, "stalled": 0, "ingesting": 0})
        ftp.delete("reset.jpg")
        ftp.quit()

    def test_c0_listings_never_show_an_upload_being_received(self):
        data = jpeg(os.path.join(self.files, "listed.jpg"), 4, size="320x240")
        sender, viewer = self.login(), self.login()
        sender.voidcmd("TYPE I")
        conn = sender.transfercmd("STOR LIST_0001.JPG")
        conn.sendall(data[: len(data) // 2])
        # Meanwhile the bytes stand in the folder under a private name.
        deadline = time.time() + 10
        while not [n for n in os.listdir(self.upload) if n.startswith(".zv-") and n.endswith(".reception")] \
                and time.time() < deadline:
            time.sleep(0.05)
        self.assertRegex(" ".join(os.listdir(self.upload)), r"^\.zv-\d+-\d+\.reception$")
        for command in ("LIST", "LIST -la", "NLST", "NLST -a"):
            with self.subTest(command):
                shown = []
                viewer.retrlines(command, shown.append)
                self.assertEqual(shown, [])
        conn.sendall(data[len(data) // 2:])
        conn.close()
        self.assertTrue(sender.voidresp().startswith("226"))
        sender.quit()
        viewer.quit()
        self.wait_hashes([data])
        self.wait_upload_empty()

    def test_c_links_never_lead_out_and_data_comes_only_from_the_peer(self):
        outside = os.path.join(self.files, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(self.upload, "lien.txt"))
        os.symlink(self.files, os.path.join(self.upload, "dossier"))
        try:
            ftp = self.login()
            with self.assertRaises(ftplib.error_perm):
                ftp.retrbinary("RETR lien.txt", lambda b: None)
            with self.assertRaises(ftplib.error_perm):
                ftp.cwd("dossier")
            with self.assertRaises((ftplib.error_perm, ftplib.error_temp)):
                ftp.storbinary("STOR dossier/x.jpg", io.BytesIO(b"x"))
            self.assertEqual(ftp.nlst(), [])
            # A data connection from another address than the control connection's is refused.
            reply = ftp.sendcmd("EPSV")
            port = int(reply.split("|||")[1].split("|")[0])
            stranger = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.2", 0))
            ftp.sendcmd("TYPE I")
            ftp.putcmd("STOR from_stranger.jpg")
            self.assertTrue(ftp.getresp().startswith("150"))
            stranger.settimeout(5)
            self.assertEqual(stranger.recv(1), b"")  # closed by the server
            stranger.close()
            own = socket.create_connection(("127.0.0.1", port), timeout=5)
            own.sendall(b"\xff\xd8")
            own.close()
            self.assertTrue(ftp.getresp().startswith("226"))
            ftp.delete("from_stranger.jpg")
            ftp.quit()
        finally:
            os.unlink(os.path.join(self.upload, "lien.txt"))
            os.unlink(os.path.join(self.upload, "dossier"))
        with open(outside) as f:
            self.assertEqual(f.read(), "secret")

    def test_d_curl_upload_rename_and_resume(self):
        before = len(self.rows())
        a = os.path.join(self.files, "curl_a.jpg")
        jpeg(a, 10)
        url = "ftp://127.0.0.1:%d/" % self.port
        login = ["--user", "%s:%s" % (self.started["username"], self.started["password"])]
        subprocess.run(["curl", "-sS"] + login + ["-T", a, url], check=True)
        b = os.path.join(self.files, "b.part")
        data = jpeg(b, 11)
        subprocess.run(["curl", "-sS"] + login + ["-T", b, url, "-Q", "-RNFR b.part", "-Q", "-RNTO curl_b.jpg"],
                       check=True)
        # Resume: the server holds the first half, curl sends the rest after asking its size.
        c = os.path.join(self.files, "curl_c.jpg")
        data = jpeg(c, 12)
        with open(os.path.join(self.files, "half.part"), "wb") as f:
            f.write(data[: len(data) // 2])
        subprocess.run(["curl", "-sS"] + login + ["-T", os.path.join(self.files, "half.part"),
                                                   url + "curl_c.part"], check=True)
        subprocess.run(["curl", "-sS"] + login + ["-C", "-", "-T", c, url + "curl_c.part",
                                                   "-Q", "-RNFR curl_c.part", "-Q", "-RNTO curl_c.jpg"], check=True)
        rows = [r[0] for r in self.wait_rows(before + 3)]
        for name in ("curl_a.jpg", "curl_b.jpg", "curl_c.jpg"):
            self.assertIn(name, rows)
        deadline = time.time() + 10
        while os.listdir(self.upload) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(os.listdir(self.upload), [])

    def test_e_lftp_mirror_in_parallel(self):
        before = len(self.rows())
        src = os.path.join(self.files, "mirror")
        os.makedirs(src)
        for i in range(8):
            jpeg(os.path.join(src, "M_%02d.jpg" % i), 20 + i)
        script = ("set ftp:passive-mode on; set ssl:verify-certificate no; set ftp:ssl-allow no; "
                  "open -u %s,%s -p %d 127.0.0.1; mirror -R --parallel=4 %s /; bye"
                  % (self.started["username"], self.started["password"], self.port, src))
        subprocess.run(["lftp", "-c", script], check=True, timeout=60)
        rows = [r[0] for r in self.wait_rows(before + 8)]
        self.assertEqual(sorted(r for r in rows if r.startswith("M_")), ["M_%02d.jpg" % i for i in range(8)])

    def test_f_a_burst_is_imported_in_order_and_a_cut_file_stays(self):
        self.drain_events()
        before = len(self.rows())
        names = ["R_%02d.jpg" % i for i in range(6)]
        paths = []
        for i, name in enumerate(names):
            path = os.path.join(self.files, name)
            data = jpeg(path, 40 + i)
            if i == 3:
                with open(path, "wb") as f:
                    f.write(data[:-100])
            paths.append(path)
        whole = [n for i, n in enumerate(names) if i != 3]
        login = ["--user", "%s:%s" % (self.started["username"], self.started["password"])]
        # One control connection for the six files, as a camera's burst.
        subprocess.run(["curl", "-sS"] + login + ["-T", "{" + ",".join(paths) + "}",
                                                   "ftp://127.0.0.1:%d/" % self.port], check=True)
        seen = []
        deadline = time.time() + 60
        while len([e for e, _ in seen if e == "ingest:done"]) < len(whole) and time.time() < deadline:
            msg = self.bridge.events.get(timeout=max(0.1, deadline - time.time()))
            seen.append((msg["event"], msg["payload"]))
        done = [p["filename"] for e, p in seen if e == "ingest:done"]
        self.assertEqual(done, whole)
        processing = [p["filename"] for e, p in seen if e == "ftp:processing"]
        self.assertEqual(processing, whole)
        # Each file is announced before the import reports it.
        for name in whole:
            self.assertLess(seen.index(("ftp:processing", {"filename": name, "bytes": 0})),
                            [i for i, (e, p) in enumerate(seen) if e == "ingest:done" and p["filename"] == name][0])
        self.assertIn(("ftp:incomplete", {"filename": "R_03.jpg"}), seen)
        self.assertEqual(sum(p["total"] for e, p in seen if e == "ingest:import_start"), len(whole))
        self.assertEqual(len(self.wait_rows(before + len(whole))), before + len(whole))
        deadline = time.time() + 10
        while (os.listdir(self.upload) != ["R_03.jpg.interrompu"] or self.call("ftp_pending_transfers")["ingesting"]) \
                and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(os.listdir(self.upload), ["R_03.jpg.interrompu"])
        self.assertEqual(self.call("ftp_pending_transfers"), {"receiving": 0, "stalled": 0, "ingesting": 0})
        os.unlink(os.path.join(self.upload, "R_03.jpg.interrompu"))

    def test_g_two_uploads_of_one_name_at_once_both_arrive_whole(self):
        a = jpeg(os.path.join(self.files, "same_a.jpg"), 60, size="640x480")
        b = jpeg(os.path.join(self.files, "same_b.jpg"), 61, size="320x240")
        first, second = self.login(), self.login()
        first.voidcmd("TYPE I")
        second.voidcmd("TYPE I")
        # The second upload starts and ends while the first one is halfway.
        data_a = first.transfercmd("STOR CAM_0006.JPG")
        data_a.sendall(a[: len(a) // 2])
        time.sleep(0.2)
        data_b = second.transfercmd("STOR CAM_0006.JPG")
        data_b.sendall(b)
        data_b.close()
        self.assertTrue(second.voidresp().startswith("226"))
        # What the second camera sees of its own name is its own picture.
        self.assertEqual(second.size("CAM_0006.JPG"), len(b))
        data_a.sendall(a[len(a) // 2:])
        data_a.close()
        self.assertTrue(first.voidresp().startswith("226"))
        first.quit()
        second.quit()
        self.wait_hashes([a, b])
        self.wait_upload_empty()

    def test_h_one_name_sent_again_before_its_import_ran(self):
        self.drain_events()
        # A large picture keeps the import busy, so that what follows waits for it.
        busy = jpeg(os.path.join(self.files, "busy.jpg"), 69, size="4000x3000")
        ftp = self.login()
        ftp.storbinary("STOR BUSY_0001.JPG", io.BytesIO(busy))
        self.events_until("ftp:processing", pred=lambda p: p["filename"] == "BUSY_0001.JPG")
        # X then X, and X, Y, X, each 0.1 s after the last: every picture is a photo.
        sent = [busy]
        for case, names in enumerate((["S_0001.JPG", "S_0001.JPG"], ["T_0001.JPG", "T_0002.JPG", "T_0001.JPG"])):
            for i, name in enumerate(names):
                data = jpeg(os.path.join(self.files, "again_%d_%d.jpg" % (case, i)), 70 + 10 * case + i)
                ftp.storbinary("STOR " + name, io.BytesIO(data))
                sent.append(data)
                time.sleep(0.1)
        ftp.quit()
        self.wait_hashes(sent)
        self.wait_upload_empty()

    def test_i_a_picture_sent_again_while_its_first_version_is_imported_is_imported_too(self):
        self.drain_events()
        # A large first version keeps the import busy while the second one arrives.
        first = jpeg(os.path.join(self.files, "slow_a.jpg"), 90, size="4000x3000")
        second = jpeg(os.path.join(self.files, "slow_b.jpg"), 91)
        ftp = self.login()
        ftp.storbinary("STOR DSC_0100.JPG", io.BytesIO(first))
        self.events_until("ftp:processing", pred=lambda p: p["filename"] == "DSC_0100.JPG")
        ftp.storbinary("STOR DSC_0100.JPG", io.BytesIO(second))
        ftp.quit()
        self.wait_hashes([first, second])
        self.wait_upload_empty()

    def test_j_a_cut_picture_sent_again_whole_takes_its_name(self):
        """Cut by a dropped connection, or ended short: the whole picture that a new session sends
        under the same name is the one photo of that name, and the cut one is gone."""
        for seed, (name, how) in enumerate((("RETRY_0001.JPG", "dropped"), ("RETRY_0002.JPG", "short"))):
            with self.subTest(how):
                self.drain_events()
                whole = jpeg(os.path.join(self.files, name), 100 + seed, size="640x480")
                first = self.login()
                first.voidcmd("TYPE I")
                if how == "dropped":
                    conn = first.transfercmd("STOR " + name)
                    conn.sendall(whole[: len(whole) // 2])
                    time.sleep(0.2)
                    # The camera's link goes down: both connections are reset.
                    for sock in (conn, first.sock):
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                    self.events_until("ftp:upload-failed", pred=lambda p: p["filename"] == name)
                else:
                    first.storbinary("STOR " + name, io.BytesIO(whole[:-2000]))
                    first.quit()
                    self.events_until("ftp:incomplete", pred=lambda p: p["filename"] == name)
                self.assertEqual(os.listdir(self.upload), [name + ".interrompu"])
                again = self.login()
                again.storbinary("STOR " + name, io.BytesIO(whole))
                again.quit()
                self.wait_hashes([whole])
                self.wait_upload_empty()
                self.assertEqual(self.named(name[:-4]), [(name, b3(whole))])

    def test_y_a_failed_import_stays_in_the_kept_folder_across_a_restart(self):
        # Whole to the completeness check, but no decoder reads it.
        bad = b"\xff\xd8\xff\xe0" + os.urandom(3000) + b"\xff\xd9"
        ftp = self.login()
        ftp.storbinary("STOR BAD_0001.JPG", io.BytesIO(bad))
        kept_dir = os.path.join(self.upload, "non-importees")
        kept = os.path.join(kept_dir, "BAD_0001.JPG")
        deadline = time.time() + 30
        while not os.path.exists(kept) and time.time() < deadline:
            time.sleep(0.1)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), bad)
        self.app.wait_log("[FTP] photo non importée, conservée : " + kept)
        # Told to the page and listed, with the import's own words.
        [listed] = [n for n in self.call("ftp_get_status")["notImported"] if n["filename"] == "BAD_0001.JPG"]
        self.assertEqual((listed["keptAt"], listed["sessionId"]), (kept, self.sid))
        self.assertTrue(listed["reason"] and listed["reason"] != "voir l'erreur d'import", listed)
        # The camera sees neither the kept folder nor what it holds.
        self.assertEqual(ftp.nlst(), [])
        with self.assertRaises(ftplib.error_perm):
            ftp.cwd("non-importees")
        ftp.quit()
        self.call("ftp_stop_server")
        self.call("ftp_start_server", {"sessionId": self.sid, "patientId": self.pid})
        self.app.wait_log("[FTP] photos non importées conservées dans : " + kept_dir)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), bad)

    def test_z_stop_closes_sessions_and_twice_is_refused(self):
        ftp = self.login()
        self.bridge.wait_event("ftp:connected")
        self.assertIsNone(self.call("ftp_stop_server"))
        with self.assertRaises((EOFError, OSError, ftplib.Error)):
            ftp.voidcmd("NOOP")
        self.assertEqual(self.error("ftp_stop_server"), "Le serveur FTP n'est pas démarré")
        status = self.call("ftp_get_status")
        status.pop("notImported")  # what test_y left, whose test it is
        self.assertEqual(status, {"isRunning": False, "port": self.port, "connectedDevice": None, "sessionId": None})
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2)
        # test_y's start tries its kept picture again; a start while it runs leaves the folder be.
        deadline = time.time() + 30
        while self.call("ftp_pending_transfers")["ingesting"] and time.time() < deadline:
            time.sleep(0.1)
        # A new start keeps what an earlier run left in the kept folder, and leaves folders alone.
        with open(os.path.join(self.upload, "reste.jpg"), "wb") as f:
            f.write(b"x")
        os.makedirs(os.path.join(self.upload, "garde"), exist_ok=True)
        self.call("ftp_start_server", {"sessionId": self.sid, "patientId": self.pid})
        self.assertEqual(sorted(os.listdir(self.upload)), ["garde", "non-importees"])
        with open(os.path.join(self.upload, "non-importees", "reste.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"x")
        self.call("ftp_stop_server")


class FtpImportUnderWayTest(FtpCase):
    """Each import pauses after each of its file steps, so that a camera can act while it runs."""
    port = free_port()
    app_env = dict(env_for(port), ZELVIO_TEST_SLOW_FILE_STEP_MS="500")

    def store_while_imported(self, ftp, name, data):
        """Sends `data` as `name` and answers once its import has read it: the import's three
        pauses are still to come, 1.5 s."""
        read = "[Pipeline] ✅ Métadonnées lues"
        seen = self.app.stdout().count(read)
        ftp.storbinary("STOR " + name, io.BytesIO(data))
        deadline = time.time() + 30
        while self.app.stdout().count(read) <= seen and time.time() < deadline:
            time.sleep(0.02)
        self.assertGreater(self.app.stdout().count(read), seen)

    def test_a_a_picture_received_whole_is_never_replaced(self):
        first = jpeg(os.path.join(self.files, "keep_a.jpg"), 110)
        second = jpeg(os.path.join(self.files, "keep_b.jpg"), 111)
        camera, other = self.login(), self.login()
        self.store_while_imported(camera, "KEEP_0001.JPG", first)
        other.storbinary("STOR KEEP_0001.JPG", io.BytesIO(second))
        camera.quit()
        other.quit()
        self.wait_hashes([first, second])
        self.wait_upload_empty()
        self.assertEqual(self.named("KEEP_0001"), [("KEEP_0001 (1).JPG", b3(second)), ("KEEP_0001.JPG", b3(first))])

    def test_b_a_picture_deleted_while_imported_and_sent_again_is_imported_too(self):
        first = jpeg(os.path.join(self.files, "del_a.jpg"), 120)
        second = jpeg(os.path.join(self.files, "del_b.jpg"), 121)
        camera = self.login()
        self.store_while_imported(camera, "DEL_0001.JPG", first)
        camera.delete("DEL_0001.JPG")
        camera.storbinary("STOR DEL_0001.JPG", io.BytesIO(second))
        camera.quit()
        self.wait_hashes([first, second])
        self.wait_upload_empty()
        self.assertEqual(self.named("DEL_0001"), sorted([("DEL_0001.JPG", b3(first)), ("DEL_0001.JPG", b3(second))]))
        # The second picture stood under the name before the first import ended.
        self.assertIn("[FTP] ingéré, fichier renvoyé depuis, conservé : " + os.path.join(self.upload, "DEL_0001.JPG"),
                      self.app.log_text())


    def cut_upload(self, name, data):
        """A camera sends the first half of `data` as `name`, then its link goes down: both its
        connections are reset. Answers the bytes the server holds."""
        camera = self.login()
        camera.voidcmd("TYPE I")
        conn = camera.transfercmd("STOR " + name)
        half = len(data) // 2
        conn.sendall(data[:half])
        time.sleep(0.2)
        for sock in (conn, camera.sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        self.events_until("ftp:upload-failed", pred=lambda p: p["filename"] == name)
        return half

    def test_c_a_resumed_upload_continues_only_the_file_that_was_cut(self):
        """Two cameras, one name: camera B's whole picture and camera A's cut one. A camera that
        reconnects and resumes never continues B's picture: it continues its own file wherever
        that went, or, when that file is gone, is refused and sends its picture again whole."""
        sent = []
        for case, b_first in enumerate((False, True)):
            with self.subTest("B's picture first" if b_first else "A's cut first"):
                self.drain_events()
                name = "TWO_%04d.JPG" % case
                a = jpeg(os.path.join(self.files, "two_a_%d.jpg" % case), 130 + case, size="640x480")
                b = jpeg(os.path.join(self.files, "two_b_%d.jpg" % case), 140 + case, size="320x240")
                busy = jpeg(os.path.join(self.files, "two_busy_%d.jpg" % case), 150 + case)
                sent += [a, b, busy]
                if not b_first:
                    held = self.cut_upload(name, a)
                # The import is busy, so that B's picture stands under the name while A resumes.
                camera_b = self.login()
                self.store_while_imported(camera_b, "TWO_BUSY_%d.JPG" % case, busy)
                camera_b.storbinary("STOR " + name, io.BytesIO(b))
                camera_b.quit()
                if b_first:
                    held = self.cut_upload(name, a)
                camera_a = self.login()
                if b_first:
                    # A's cut file went to a free name; the restart continues it there.
                    camera_a.storbinary("STOR " + name, io.BytesIO(a[held:]), rest=held)
                    expected = [(name[:-4] + " (1).JPG", b3(a)), (name, b3(b))]
                else:
                    # B's picture took the name from A's cut file, which is gone.
                    with self.assertRaises(ftplib.error_perm) as e:
                        camera_a.storbinary("STOR " + name, io.BytesIO(a[held:]), rest=held)
                    self.assertTrue(str(e.exception).startswith("554 "), str(e.exception))
                    self.assertIn(("ftp:upload-failed", {"filename": name, "bytes": 0}), self.events_until(
                        "ftp:upload-failed", pred=lambda p: p["filename"] == name))
                    camera_a.storbinary("STOR " + name, io.BytesIO(a))
                    expected = [(name, b3(b)), (name[:-4] + " (1).JPG", b3(a))]
                camera_a.quit()
                self.wait_hashes(sent)
                self.wait_upload_empty()
                self.assertEqual(self.named(name[:-4]), sorted(expected))


class FtpStartFailuresTest(unittest.TestCase):
    def test_no_catalogue_then_a_busy_port(self):
        port = free_port()
        with App(env=env_for(port)) as app:
            b = app.bridge
            args = {"sessionId": "s", "patientId": "p"}
            with self.assertRaises(CommandError) as e:
                b.call("ftp_start_server", args)
            self.assertEqual(str(e.exception), "Aucun catalogue n'est ouvert")
            b.call("catalog_create", {"params": {"path": os.path.join(app.root, "Cat")}})
            busy = socket.socket()
            busy.bind(("127.0.0.1", port))
            busy.listen()
            try:
                with self.assertRaises(CommandError) as e:
                    b.call("ftp_start_server", args)
                self.assertTrue(str(e.exception).startswith("Erreur serveur FTP: "), str(e.exception))
                self.assertEqual(b.wait_event("ftp:error"), str(e.exception))
                self.assertFalse(b.call("ftp_get_status")["isRunning"])
                app.wait_log("Erreur lors du démarrage du serveur FTP: ")
            finally:
                busy.close()
            # The same login is kept from one start to the next.
            first = b.call("ftp_start_server", args)
            b.call("ftp_stop_server")
            self.assertEqual(b.call("ftp_start_server", args)["password"], first["password"])
            b.call("ftp_stop_server")


if __name__ == "__main__":
    unittest.main()
