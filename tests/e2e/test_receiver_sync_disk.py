"""A sync run receiving originals onto a nearly full disk: small tmpfs mounts in a mount
namespace this test process makes for itself (the program it starts shares it), so nothing
of it reaches the rest of the machine."""
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation, b3sum, server_row

_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_MS_REMOUNT = 32
_MS_REC = 16384
_MS_PRIVATE = 1 << 18
_libc = ctypes.CDLL(None, use_errno=True)

GIB = 1 << 30
MIB = 1 << 20


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enter_mount_namespace():
    """Moves this (still single-threaded) process into a mount namespace of its own, whose
    mounts propagate nowhere. Answers why not when the system allows none."""
    if os.geteuid() == 0:
        if _libc.unshare(_CLONE_NEWNS) != 0:
            return "unshare(CLONE_NEWNS) refused: " + os.strerror(ctypes.get_errno())
    else:
        uid, gid = os.getuid(), os.getgid()
        if _libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNS) != 0:
            return "unshare(CLONE_NEWUSER | CLONE_NEWNS) refused: " + os.strerror(ctypes.get_errno())
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", "0 %d 1" % uid)
        _write("/proc/self/gid_map", "0 %d 1" % gid)
    if _libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        return "mounts cannot be made private: " + os.strerror(ctypes.get_errno())
    return None


def mount_tmpfs(path, size, remount=False):
    flags = _MS_REMOUNT if remount else 0
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", flags, ("size=%d" % size).encode()) != 0:
        raise OSError(ctypes.get_errno(), "tmpfs on " + path)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bfree * st.f_frsize


NO_NAMESPACE = enter_mount_namespace()


@unittest.skipIf(NO_NAMESPACE, "needs a mount namespace: %s" % NO_NAMESPACE)
class NearlyFullDisk(unittest.TestCase):
    """One workstation; each test serves one original for a photo the server announces."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-disk-")
        cls.server = PracticeServer(cls.root)
        cls.store = cls.server.enable_sync()
        cls.ws = Workstation(cls.root, "d", cls.server, "d" * 32)
        cls.staging = os.path.join(cls.ws.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop",
                                   "receiver-staging")
        cls.mounts = []

    @classmethod
    def tearDownClass(cls):
        cls.ws.app.stop()
        cls.server.close()
        for m in reversed(cls.mounts):
            _libc.umount2(m.encode(), 0)
        shutil.rmtree(cls.root, ignore_errors=True)

    def tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        mount_tmpfs(path, size)
        self.mounts.append(path)

    def announce(self, key, size):
        """A photo of patient/session "p<key>"/"s<key>" whose original of `size` random bytes
        the server holds. Answers (hash, bytes, raw folder)."""
        content = os.urandom(size)
        digest = subprocess.run(["b3sum", "--no-names"], input=content, capture_output=True,
                                check=True).stdout.decode().strip()
        self.store.media[digest] = content
        self.store.complete.add(digest)
        at = "2024-06-01 09:00:00"
        pid, sid = "p" + key, "s" + key
        self.store.add_rows([
            server_row(at, "patients", pid, nom="Plein", prenom="Disque"),
            server_row(at, "sessions", sid, patient_id=pid),
            server_row(at, "photos", "ph" + key, session_id=sid, raw_content_hash=digest,
                       byte_size=size, original_filename="arrivee-%s.bin" % key),
        ], "poste-capture")
        raw = self.ws.path("media/patients/%s/sessions/%s/raw" % (pid, sid))
        return digest, content, raw

    def media_gets(self, digest):
        return self.server.logged("GET /media/" + digest)

    def pull_events(self):
        return [(p["done"], p["total"]) for p in self.ws.events("sync:progress")
                if p["stage"] == "media-pull"]

    def suspensions(self):
        return self.ws.app.log_text().count("[Media] réception suspendue : disque de ce poste presque plein")

    def resumptions(self):
        return self.ws.app.log_text().count("[Media] réception reprise : place disponible sur le disque")

    def test_a_small_staging_disk_stops_reception_before_the_download(self):
        self.tmpfs(self.staging, 16 * MIB)
        digest, content, raw = self.announce("a", 300 * 1024)
        suspended = self.suspensions()
        self.ws.events("sync:progress")
        free = free_bytes(self.staging)

        report = self.ws.sync()
        self.assertEqual(report["localDiskFull"], {"free": free, "needed": len(content) + GIB})
        self.assertEqual((report["mediaDownloaded"], report["mediaPending"]), (0, 1))
        self.assertEqual(self.media_gets(digest), [])
        self.assertEqual(os.listdir(self.staging), [])
        self.assertFalse(os.path.exists(raw) and os.listdir(raw))
        self.assertEqual(self.pull_events(), [(0, 1), (1, 1)])
        self.ws.app.wait_log("[Media] réception suspendue : disque de ce poste presque plein "
                             "(%d Mo libres, %d Mo nécessaires)" % (free // MIB, (len(content) + GIB) // MIB))
        self.assertEqual(self.suspensions(), suspended + 1)

        # Not held back as a failure: the next run weighs it again at once, and the
        # suspension already told is not told twice.
        report = self.ws.sync()
        self.assertEqual(report["localDiskFull"], {"free": free, "needed": len(content) + GIB})
        self.assertEqual(self.suspensions(), suspended + 1)

        # Room made: the file arrives whole and the resumption is told once.
        mount_tmpfs(self.staging, GIB + 64 * MIB, remount=True)
        report = self.ws.sync()
        self.assertEqual((report["localDiskFull"], report["mediaDownloaded"]), (None, 1))
        placed = self.ws.sql("SELECT raw_path FROM photos WHERE id = 'pha'")[0][0]
        self.assertEqual(placed, "media/patients/pa/sessions/sa/raw/arrivee-a.bin")
        self.assertEqual(b3sum(self.ws.path(placed)), digest)
        self.assertEqual(os.listdir(self.staging), [])
        self.ws.app.wait_log("[Media] réception reprise : place disponible sur le disque")

    def test_a_full_raw_folder_stops_reception_and_keeps_the_staged_file(self):
        digest, content, raw = self.announce("b", 2 * MIB)
        # The session's raw folder is a volume of its own, too small for the original: the
        # staged file is copied there, not renamed, and the copy runs out of room.
        self.tmpfs(raw, MIB)
        suspended, resumed = self.suspensions(), self.resumptions()

        report = self.ws.sync()
        self.assertEqual(report["localDiskFull"]["needed"], len(content) + GIB)
        self.assertGreater(report["localDiskFull"]["free"], 0)
        self.assertEqual(report["mediaDownloaded"], 0)
        self.assertEqual(len(self.media_gets(digest)), 1)
        self.assertEqual(os.listdir(raw), [])  # the partial copy was removed
        self.assertEqual(free_bytes(raw), MIB)
        staged = os.path.join(self.staging, digest + ".download")
        self.assertEqual(os.listdir(self.staging), [digest + ".download"])
        self.assertEqual(b3sum(staged), digest)
        self.assertEqual(self.ws.sql("SELECT raw_path FROM photos WHERE id = 'phb'"), [(None,)])
        self.assertEqual(self.suspensions(), suspended + 1)
        self.assertNotIn("[Media] réception %s" % digest[:12], self.ws.app.log_text())

        # Room made: the staged file is whole, so the resumed request gets 416 and nothing
        # is sent again before the file is placed.
        mount_tmpfs(raw, 8 * MIB, remount=True)
        self.server.requests.clear()
        report = self.ws.sync()
        self.assertEqual((report["localDiskFull"], report["mediaDownloaded"]), (None, 1))
        gets = self.media_gets(digest)
        self.assertEqual([g["headers"].get("Range") for g in gets], ["bytes=%d-" % len(content)])
        self.assertEqual(os.listdir(raw), ["arrivee-b.bin"])
        self.assertEqual(b3sum(os.path.join(raw, "arrivee-b.bin")), digest)
        self.assertEqual(os.listdir(self.staging), [])
        self.assertEqual(self.resumptions(), resumed + 1)


if __name__ == "__main__":
    unittest.main()
