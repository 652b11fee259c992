"""A Nikon camera over PTP/IP through the real program: pairing, new pictures into the session,
pictures held back between sessions into the buffer, refusals, a silent camera, reconnection."""
import hashlib
import io
import json
import os
import random
import socket
import stat
import time
import unittest

from PIL import Image

from ptpip_camera import Camera, Obj
from zelvio_client import CatalogTestCase, CommandError, SMALL_JPEG


def noisy_jpeg(w, h, seed):
    rnd = random.Random(seed)
    img = Image.frombytes("RGB", (w, h), bytes(rnd.getrandbits(8) for _ in range(w * h * 3)))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=95)
    return out.getvalue()


def strict_json(path):
    def pairs(items):
        keys = [k for k, _ in items]
        assert len(keys) == len(set(keys)), "duplicate key in %s: %r" % (path, keys)
        return dict(items)
    with open(path, encoding="utf-8") as f:
        return json.load(f, object_pairs_hook=pairs)


class NikonCameraTest(CatalogTestCase):
    # The pauses of a reconnection after a pairing, a hundredth as long.
    app_env = {"ZELVIO_TEST_NIKON_TIME_DIVISOR": "100"}

    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Nikon", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.nikon_dir = os.path.join(cls.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "nikon")
        cls.buffer = os.path.join(cls.catalog, "nikon_buffer")
        cls.upload = os.path.join(cls.catalog, "upload")

    def setUp(self):
        self.camera = Camera()
        self.addCleanup(self.camera.close)
        self.addCleanup(self.call, "nikon_disconnect")
        while not self.bridge.events.empty():
            self.bridge.events.get()
        self.first_event = len(self.bridge.all_events)

    def events_named(self, name):
        return [e["payload"] for e in self.bridge.all_events[self.first_event:] if e["event"] == name]

    def uploads_left(self):
        """Files under the camera's upload folder, apart from one a test kept on purpose."""
        found = []
        for top, _, files in os.walk(os.path.join(self.upload, "nikon")):
            found += [os.path.join(top, f) for f in files if f != "kept for recovery.jpg"]
        return found

    def pair(self, camera=None):
        camera = camera or self.camera
        pin = self.call("nikon_start_pairing", {"addr": camera.addr, "sessionId": self.sid,
                                                "patientId": self.pid,
                                                "bonjourFullname": "Z 8._ptp._tcp.local."})
        self.assertIsNone(self.call("nikon_confirm_pairing"))
        camera.wait_op(0x9010)
        return pin

    def test_pairing_then_a_new_picture_reaches_the_session(self):
        ftp_file = os.path.join(self.upload, "ftp-upload.jpg")
        leftover = os.path.join(self.upload, "nikon", "leftover.jpg")
        kept = os.path.join(self.upload, "nikon", "3f1c", "kept for recovery.jpg")
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        for path in (ftp_file, leftover, kept):
            with open(path, "wb") as f:
                f.write(SMALL_JPEG)
        self.assertEqual(self.call("nikon_status"), {"pending": False, "connected": False,
                                                     "eventLoopRunning": False, "cameraName": None})
        pin = self.call("nikon_start_pairing", {"addr": self.camera.addr, "sessionId": self.sid,
                                                "patientId": self.pid})
        self.assertEqual(pin, {"pin": "123456", "cameraName": "Z 8"})
        self.assertEqual(self.call("nikon_status"), {"pending": True, "connected": False,
                                                     "eventLoopRunning": False, "cameraName": None})
        self.assertIsNone(self.call("nikon_confirm_pairing"))
        self.camera.wait_op(0x9010)
        self.assertEqual(self.call("nikon_status"), {"pending": False, "connected": True,
                                                     "eventLoopRunning": True, "cameraName": "Z 8"})
        # The conversation's transaction ids, then the loop's own from 1000.
        ids = [(r[1], r[2]) for r in self.camera.ops()][:7]
        self.assertEqual(ids, [(0x1001, 1), (0x1002, 2), (0x952B, 3), (0x935A, 4), (0x90C8, 5),
                               (0x1007, 1000), (0x9010, 1002)])
        self.assertEqual(self.camera.ops(0x935A)[0][4], [0x2001])
        # The identity the camera saw is client-id.bin's, kept owner-only.
        ident = os.path.join(self.nikon_dir, "client-id.bin")
        with open(ident, "rb") as f:
            raw = f.read()
        self.assertEqual(self.camera.hosts[0], (socket.gethostname(), raw[:16]))
        self.assertEqual(raw[16:].decode(), socket.gethostname())
        self.assertEqual(stat.S_IMODE(os.stat(ident).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.nikon_dir).st_mode), 0o700)
        info = self.call("nikon_get_client_identity")
        self.assertEqual(info["origin"], "existingLocal")
        self.assertEqual(info["guidHex"].replace("-", ""), raw[:16].hex())
        self.assertEqual(info["platform"], "windows")
        profiles = strict_json(os.path.join(self.nikon_dir, "profiles.json"))["profiles"]
        self.assertEqual(len(profiles), 1)
        self.assertEqual(list(profiles[0]), ["id", "cameraName", "cameraGuidHex", "lastAddr",
                                             "bonjourFullname", "createdAt", "lastUsedAt"])
        self.assertEqual(profiles[0]["cameraGuidHex"], "10111213-1415-1617-1819-1a1b1c1d1e1f")
        self.assertEqual(profiles[0]["lastAddr"], self.camera.addr)
        self.assertEqual(self.call("nikon_list_profiles"), profiles)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.nikon_dir, "profiles.json")).st_mode), 0o600)
        # The camera's folder is emptied of loose files; the FTP server's uploads and a picture
        # kept for manual recovery stay.
        self.assertFalse(os.path.exists(leftover))
        self.assertTrue(os.path.exists(ftp_file))
        self.assertTrue(os.path.exists(kept))

        data = noisy_jpeg(1200, 900, 7)
        self.assertGreater(len(data), 1 << 20)
        self.camera.add(Obj(7, "DSC_0007.JPG", data), listed=False)
        self.camera.event(0x4002, params=[7])
        got = self.bridge.wait_event("nikon-image-imported", timeout=60)
        self.assertEqual(list(got), ["path", "filename", "bytes", "objectFormat"])
        self.assertEqual((got["filename"], got["bytes"], got["objectFormat"]), ("DSC_0007.JPG", len(data), 0x3801))
        rows = self.sql("SELECT raw_path FROM photos WHERE session_id = ? AND original_filename = ?",
                        (self.sid, "DSC_0007.JPG"))
        self.assertEqual(len(rows), 1)
        with open(os.path.join(self.catalog, rows[0][0]), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())
        progress = [p for p in self.events_named("ingest:progress") if p.get("taskId") == "nikon-7"]
        self.assertEqual(progress[-1], {"taskId": "nikon-7", "filename": "DSC_0007.JPG",
                                        "stage": "downloading", "progress": 100})
        self.assertEqual([p["progress"] for p in progress], sorted(set(p["progress"] for p in progress)))
        # Chunks of 1 MiB at most, and the picture was acknowledged on the next request.
        chunks = [r[4] for r in self.camera.ops(0x101B)]
        self.assertEqual(chunks[0], [7, 0, 1 << 20])
        self.assertEqual(sum(c[2] for c in chunks), len(data))
        self.assertEqual(os.listdir(os.path.join(self.upload, "nikon")), ["3f1c"])

        self.camera.event(0x400D, txn=42)
        self.assertEqual(self.bridge.wait_event("nikon-capture-complete"), 42)
        self.camera.event(0x4006, params=[0x12345001])
        self.assertEqual(self.bridge.wait_event("nikon-property-changed"), 0x5001)

        self.assertIsNone(self.call("nikon_disconnect"))
        self.camera.wait_op(0x1003)
        self.assertIsNone(self.bridge.wait_event("nikon-event-loop-ended"))
        self.assertEqual(self.events_named("nikon-event-loop-error"), [])
        self.assertEqual(self.call("nikon_status")["connected"], False)

    def test_pictures_held_between_sessions_go_to_the_buffer(self):
        # A camera never seen before: no handle recorded for it, so nothing is estimated.
        self.camera = Camera(name="Z 6")
        self.addCleanup(self.camera.close)
        first = noisy_jpeg(64, 48, 1)
        thumb = noisy_jpeg(16, 12, 2)
        self.camera.add(Obj(3, "DSC_0003.JPG", first, thumb=thumb))
        self.camera.add(Obj(4, "DSC_0004.JPG", SMALL_JPEG, thumb=b"not a jpeg"))
        self.camera.add(Obj(5, "DSC_0005.MOV", b"m" * 3000))
        self.pair()
        self.assertEqual(self.bridge.wait_event("nikon-buffer-idle", timeout=30), 2)
        progress = self.events_named("nikon-buffer-progress")
        self.assertEqual(progress[0], {"received": 0, "expected": None, "currentFilename": "", "currentPct": 0})
        self.assertEqual(progress[-1]["received"], 2)
        acks = [r[4][-1] for r in self.camera.ops(0x9010)]
        self.assertEqual(acks, [0x2001] * len(acks))
        self.assertIsNone(self.call("nikon_buffer_status"))
        items = self.call("nikon_buffer_list")
        self.assertEqual([i["filename"] for i in items], ["DSC_0003.JPG", "DSC_0004.JPG"])
        self.assertEqual(items[0]["folder"], "100NZ_8")
        self.assertEqual(items[0]["camera"], "Z 6")
        self.assertEqual(items[0]["size"], len(first))
        self.assertEqual(items[0]["importedSessions"], [])
        with open(items[0]["filePath"], "rb") as f:
            self.assertEqual(f.read(), first)
        with open(items[0]["thumbPath"], "rb") as f:
            self.assertEqual(f.read(), thumb)
        self.assertIsNone(items[1]["thumbPath"])

        photos = self.call("nikon_buffer_import", {"id": items[0]["id"], "sessionId": self.sid,
                                                   "patientId": self.pid})
        self.assertEqual(len(photos), 1)
        self.call("nikon_buffer_import", {"id": items[0]["id"], "sessionId": self.sid, "patientId": self.pid})
        listed = self.call("nikon_buffer_list")
        self.assertEqual(listed[0]["importedSessions"], [self.sid])
        self.assertTrue(os.path.exists(listed[0]["filePath"]))
        self.assertEqual(self.uploads_left(), [])
        self.assertEqual(self.error("nikon_buffer_import", {"id": "0" * 36, "sessionId": self.sid,
                                                            "patientId": self.pid}),
                         "Cette photo n'est plus dans le tampon.")

        # An index entry edited to point outside the buffer is dropped without touching a file.
        outside = os.path.join(self.catalog, "keep.jpg")
        with open(outside, "wb") as f:
            f.write(SMALL_JPEG)
        index = strict_json(os.path.join(self.buffer, "index.json"))
        forged = dict(index["entries"][1], id="../keep", filename="x.jpg")
        index["entries"].append(forged)
        with open(os.path.join(self.buffer, "index.json"), "w") as f:
            json.dump(index, f)
        self.assertEqual(self.error("nikon_buffer_import", {"id": "../keep", "sessionId": self.sid,
                                                            "patientId": self.pid}),
                         "copie de x.jpg impossible : nom invalide dans le tampon")
        self.assertEqual(self.call("nikon_buffer_delete", {"ids": [items[0]["id"], "../keep", "nope"]}), 2)
        self.assertTrue(os.path.exists(outside))
        self.assertFalse(os.path.exists(items[0]["filePath"]))
        self.assertFalse(os.path.exists(items[0]["thumbPath"]))
        self.assertEqual([i["filename"] for i in self.call("nikon_buffer_list")], ["DSC_0004.JPG"])
        self.assertEqual(self.call("nikon_buffer_delete", {"ids": []}), 0)

    def test_a_picture_cut_short_is_refused(self):
        self.pair()
        self.camera.add(Obj(9, "DSC_0009.JPG", noisy_jpeg(64, 48, 9), short_by=100), listed=False)
        self.camera.event(0x4002, params=[9])
        deadline = time.time() + 20
        while time.time() < deadline and len(self.camera.ops(0x9010)) < 3:
            time.sleep(0.05)
        self.assertEqual(self.camera.ops(0x9010)[2][4], [0x2002])
        self.assertEqual(self.uploads_left(), [])
        self.assertEqual(self.events_named("nikon-image-imported"), [])
        self.assertEqual(self.sql("SELECT count(*) FROM photos WHERE original_filename = 'DSC_0009.JPG'"), [(0,)])

    def test_a_silent_camera_is_aborted_after_two_seconds(self):
        self.pair()
        self.camera.silent.add(0x1003)
        start = time.time()
        self.assertIsNone(self.call("nikon_disconnect"))
        self.assertGreaterEqual(time.time() - start, 2.0)
        self.assertIsNone(self.bridge.wait_event("nikon-event-loop-ended"))
        time.sleep(0.3)
        self.assertEqual(len(self.events_named("nikon-event-loop-ended")), 1)
        self.assertEqual(self.events_named("nikon-event-loop-error"), [])
        self.app.wait_log("event loop didn't stop gracefully within 2s")

    def test_a_drop_right_after_pairing_is_reconnected(self):
        self.pair()
        self.camera.close_events()
        listings = self.camera.wait_op(0x1007, 2)
        self.assertEqual(listings[1][2], 1000)
        self.assertEqual(len(self.camera.hosts), 2)
        self.assertEqual(self.events_named("nikon-event-loop-error"), [])
        self.assertTrue(self.call("nikon_status")["eventLoopRunning"])
        # Another camera answering at that address is refused; after three attempts the loop ends
        # with the reason of the drop.
        self.camera.guid = bytes(16 * [0x77])
        self.camera.close_events()
        self.assertEqual(self.bridge.wait_event("nikon-event-loop-error", timeout=20),
                         "PTP/IP transport I/O: event channel closed by the camera")
        self.assertIsNone(self.bridge.wait_event("nikon-event-loop-ended"))
        self.assertEqual(len(self.camera.hosts), 5)
        self.app.wait_log("post-pairing: reconnexion 3/3 échouée")
        self.assertFalse(self.call("nikon_status")["eventLoopRunning"])

    def test_refusals(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_addr = "127.0.0.1:%d" % closed.getsockname()[1]
        closed.close()
        cases = [
            ({"init_fail": 1}, "Le boîtier a refusé l'appairage (REJECTED, code 0x00000001).\nSur la caméra"),
            ({"init_fail": 2}, "Le boîtier est occupé (BUSY, code 0x00000002).\n"),
            ({"init_fail": 3}, "Le boîtier a refusé l'appairage (UNSPECIFIED, code 0x00000003).\n"),
            ({"init_fail": 0x8001}, "Le boîtier a refusé l'appairage avec un code vendor 0x00008001.\n"),
            ({"refuse": {0x1002: 0x2019}}, "pairing rejected at OpenSession: ptp rc 0x2019"),
            ({"refuse": {0x952B: 0x2002}}, "pairing rejected at GetPin: ptp rc 0x2002"),
            ({"pin": b"\x01\x31\x02\x03\x04\x05"}, "pairing PIN payload had 6 bytes"),
            ({"pin": bytes(17)}, "pairing PIN payload had 17 bytes"),
            ({"devinfo_failures": 4},
             "pairing transport: PTP/IP decode: PTP/IP length field 8193 mismatches slice length 0"),
            ({"addr": "127.0.0.1"}, "invalid addr: invalid socket address syntax"),
            ({"addr": closed_addr}, "pairing transport: PTP/IP transport I/O: Connection refused"),
        ]
        for setup, message in cases:
            with self.subTest(setup=setup):
                cam = Camera()
                self.addCleanup(cam.close)
                addr = setup.pop("addr", cam.addr)
                for k, v in setup.items():
                    setattr(cam, k, v)
                err = self.error("nikon_start_pairing", {"addr": addr, "sessionId": self.sid,
                                                         "patientId": self.pid})
                self.assertTrue(err.startswith(message), err)
                self.assertFalse(self.call("nikon_status")["pending"])
        self.assertEqual(self.error("nikon_confirm_pairing"), "no pending pairing")
        self.assertIsNone(self.call("nikon_abort_pairing"))
        # A refused PIN tells the camera so.
        self.call("nikon_start_pairing", {"addr": self.camera.addr, "sessionId": self.sid, "patientId": self.pid})
        self.assertIsNone(self.call("nikon_abort_pairing"))
        self.assertEqual(self.camera.ops(0x935A)[0][4], [0x2002])
        self.assertEqual(self.call("nikon_status")["pending"], False)

    def test_reconnect_checks_the_camera_identity(self):
        self.pair()
        self.call("nikon_disconnect")
        profile = self.call("nikon_list_profiles")[0]
        port = self.camera.port
        self.camera.close()
        other = Camera(guid=bytes(16 * [0xAB]), port=port)
        self.addCleanup(other.close)
        args = {"profileId": profile["id"], "sessionId": self.sid, "patientId": self.pid}
        self.assertEqual(self.error("nikon_reconnect", args),
                         "Un autre boîtier répond sous le nom 'Z 8'. Supprime le profil et refais l'appairage.")
        self.assertEqual(self.call("nikon_list_profiles"), [profile])
        self.assertFalse(self.call("nikon_status")["connected"])
        other.close()
        again = Camera(port=port)
        self.addCleanup(again.close)
        status = self.call("nikon_reconnect", args)
        self.assertEqual(status, {"pending": False, "connected": True, "eventLoopRunning": True, "cameraName": "Z 8"})
        self.assertEqual(self.call("nikon_list_profiles")[0]["lastAddr"], profile["lastAddr"])
        again.wait_op(0x9010)
        # Without a pairing just made, a lost event channel ends the loop with its reason.
        again.close_events()
        self.assertEqual(self.bridge.wait_event("nikon-event-loop-error"),
                         "PTP/IP transport I/O: event channel closed by the camera")
        self.assertIsNone(self.bridge.wait_event("nikon-event-loop-ended"))
        self.assertEqual(self.error("nikon_reconnect", dict(args, profileId="nope")), "unknown profile id: nope")
        self.assertTrue(self.call("nikon_delete_profile", {"profileId": profile["id"]}))
        self.assertFalse(self.call("nikon_delete_profile", {"profileId": profile["id"]}))


if __name__ == "__main__":
    unittest.main()
