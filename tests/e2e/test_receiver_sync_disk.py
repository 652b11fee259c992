"""A sync run receiving originals onto a nearly full disk, and photos moved to another patient
elsewhere whose files the pull places here onto a full disk, into a folder that cannot be
written, or killed at several instants: small tmpfs mounts in a mount namespace this test
process makes for itself (the program it starts shares it), so nothing of it reaches the rest
of the machine."""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation, b3sum, server_row
from zelvio_client import unnamed_media

_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_MS_RDONLY = 1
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


def mount_tmpfs(path, size, remount=False, read_only=False):
    flags = (_MS_REMOUNT if remount else 0) | (_MS_RDONLY if read_only else 0)
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", flags, ("size=%d" % size).encode()) != 0:
        raise OSError(ctypes.get_errno(), "tmpfs on " + path)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bfree * st.f_frsize


def digest_of(content):
    return subprocess.run(["b3sum", "--no-names"], input=content, capture_output=True,
                          check=True).stdout.decode().strip()


NO_NAMESPACE = enter_mount_namespace()


class MountedWorkstation(unittest.TestCase):
    """One workstation paired with a stand-in, and the tmpfs mounts its tests make."""
    name = "d"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-sync-disk-")
        cls.server = PracticeServer(cls.root)
        cls.store = cls.server.enable_sync()
        cls.ws = Workstation(cls.root, cls.name, cls.server, cls.name * 32)
        cls.mounts = []

    @classmethod
    def tearDownClass(cls):
        cls.ws.app.stop()
        cls.server.close()
        for m in reversed(cls.mounts):
            _libc.umount2(m.encode(), 0)
        shutil.rmtree(cls.root, ignore_errors=True)

    def tmpfs(self, path, size, read_only=False):
        os.makedirs(path, exist_ok=True)
        mount_tmpfs(path, size, read_only=read_only)
        self.mounts.append(path)
        return path


@unittest.skipIf(NO_NAMESPACE, "needs a mount namespace: %s" % NO_NAMESPACE)
class NearlyFullDisk(MountedWorkstation):
    """One workstation; each test serves one original for a photo the server announces."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.staging = os.path.join(cls.ws.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop",
                                   "receiver-staging")

    def announce(self, key, size):
        """A photo of patient/session "p<key>"/"s<key>" whose original of `size` random bytes
        the server holds. Answers (hash, bytes, raw folder)."""
        content = os.urandom(size)
        digest = digest_of(content)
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

    def test_a_stopped_reception_needs_every_file_left_not_only_the_first(self):
        self.tmpfs(self.staging, 16 * MIB)
        sizes = {"e": 300 * 1024, "f": 500 * 1024}
        for key, size in sizes.items():
            self.announce(key, size)
        free = free_bytes(self.staging)
        report = self.ws.sync()
        self.assertEqual(report["localDiskFull"],
                         {"free": free, "needed": sum(sizes.values()) + GIB})
        self.assertEqual((report["mediaDownloaded"], report["mediaPending"]), (0, 2))
        mount_tmpfs(self.staging, GIB + 64 * MIB, remount=True)
        report = self.ws.sync()
        self.assertEqual((report["localDiskFull"], report["mediaDownloaded"],
                          report["mediaPending"]), (None, 2, 0))

    def test_a_full_raw_folder_stops_reception_and_keeps_the_staged_file(self):
        digest, content, raw = self.announce("b", 2 * MIB)
        # The session's raw folder is a volume of its own, too small for the original: the
        # staged file is copied there, not renamed, and the copy runs out of room.
        self.tmpfs(raw, MIB)
        suspended, resumed = self.suspensions(), self.resumptions()

        report = self.ws.sync()
        # The room left where the file was going, not on the catalogue's disk.
        self.assertEqual(report["localDiskFull"],
                         {"free": free_bytes(raw), "needed": len(content) + GIB})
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


@unittest.skipIf(NO_NAMESPACE, "needs a mount namespace: %s" % NO_NAMESPACE)
class PulledMoves(MountedWorkstation):
    """Photos received here, then moved to another patient on another workstation: the pull
    places their files in the new session's folders. Each test moves its own photos."""
    name = "e"
    at = 0

    def later(self):
        """A time after every row written so far."""
        type(self).at += 1
        return "2024-07-01 %02d:%02d:00" % divmod(self.at, 60)

    def patient_folder(self, key):
        return self.ws.path("media/patients/p" + key)

    @staticmethod
    def folder(key):
        return "media/patients/p%s/sessions/s%s" % (key, key)

    def receive(self, key, count, size=256 * 1024, shared=2):
        """`count` photos of patient p<key>, session s<key>, received here; the first `shared`
        of them hold one picture. Answers {photo id: content hash}."""
        at = self.later()
        rows = [server_row(at, "patients", "p" + key, nom="Déplacé", prenom=key),
                server_row(at, "sessions", "s" + key, patient_id="p" + key)]
        photos = {}
        picture = os.urandom(size)
        for n in range(count):
            content = picture if n < shared else os.urandom(size)
            digest = digest_of(content)
            self.store.media[digest] = content
            self.store.complete.add(digest)
            pid = "ph%s-%d" % (key, n)
            photos[pid] = digest
            rows.append(server_row(at, "photos", pid, session_id="s" + key,
                                   raw_content_hash=digest, byte_size=size,
                                   original_filename="photo-%d.bin" % n))
        self.store.add_rows(rows, "poste-capture")
        report = self.ws.sync()
        self.assertEqual((report["error"], report["mediaPending"]), (None, 0))
        self.check_whole(photos, key)
        return photos

    def move(self, photos, source, target):
        """The photos moved on another workstation into a new session s<target> of a new
        patient p<target>, emptying s<source>, as the server hands it out."""
        at = self.later()
        rows = [server_row(at, "patients", "p" + target, nom="Arrivé", prenom=target),
                server_row(at, "sessions", "s" + target, patient_id="p" + target)]
        for n, (pid, digest) in enumerate(sorted(photos.items())):
            rows.append(server_row(at, "photos", pid, session_id="s" + target,
                                   raw_content_hash=digest, byte_size=256 * 1024,
                                   original_filename="photo-%d.bin" % n))
        rows.append({"table_name": "tombstones", "record_id": "sessions/s" + source,
                     "row_updated_at": at, "payload_json": "{}"})
        self.store.add_rows(rows, "poste-voisin")

    def rows_of(self, photos):
        return {pid: self.ws.sql("SELECT session_id, raw_path FROM photos WHERE id = ?", (pid,))[0]
                for pid in photos}

    def check_named_whole(self, photos):
        """Each photo's row names its original, whole; nothing under media/ is named by no row;
        no record of a long write is left."""
        for pid, (_, raw) in self.rows_of(photos).items():
            self.assertEqual(b3sum(self.ws.path(raw)), photos[pid], pid)
        self.assertEqual(unnamed_media(self.ws.catalog), [])
        self.assertEqual([f for f in os.listdir(self.ws.catalog) if f.startswith("pending-")], [])

    def check_whole(self, photos, key):
        """Every photo in session s<key> with its original in that session's raw folder."""
        for pid, (session, raw) in self.rows_of(photos).items():
            self.assertEqual(session, "s" + key, pid)
            self.assertTrue(raw.startswith(self.folder(key) + "/raw/"), raw)
        self.check_named_whole(photos)

    def test_a_move_onto_a_full_disk_or_an_unwritable_folder_loses_no_file(self):
        cases = [
            # The new patient's folder is a small volume of its own: the first copies fit.
            ("disque plein", "f", lambda key: self.tmpfs(self.patient_folder(key), 600 * 1024),
             lambda path: mount_tmpfs(path, 64 << 20, remount=True)),
            # The new patient's folder cannot be written at all.
            ("Read-only", "r", lambda key: self.tmpfs(self.patient_folder(key), 64 << 20, True),
             lambda path: mount_tmpfs(path, 64 << 20, remount=True)),
        ]
        for why, key, block, unblock in cases:
            with self.subTest(why):
                photos = self.receive(key + "0", 5)
                path = block(key + "1")
                self.move(photos, key + "0", key + "1")
                report = self.ws.sync()
                waiting = report["movedFilesWaiting"]
                self.assertIsNotNone(waiting)
                self.assertIn(why, waiting["error"])
                self.assertIn("%d photo(s) déplacée(s)" % waiting["photos"], report["error"])
                self.assertIn(why, report["error"])
                rows = self.rows_of(photos)
                left = [pid for pid, (_, raw) in rows.items()
                        if raw.startswith(self.folder(key + "0") + "/")]
                self.assertEqual(waiting["photos"], len(left))
                self.assertGreater(len(left), 0)
                if key == "r":
                    self.assertEqual(len(left), len(photos))
                # Every photo in its new session, none without its original.
                self.assertEqual({s for s, _ in rows.values()}, {"s%s1" % key})
                self.assertEqual(self.ws.sql("SELECT COUNT(*) FROM sessions WHERE id = ?",
                                             ("s%s0" % key,)), [(0,)])
                self.check_named_whole(photos)

                # Nothing changes while the folder stays as it is.
                report = self.ws.sync()
                self.assertEqual(report["movedFilesWaiting"]["photos"], len(left))
                self.check_named_whole(photos)

                unblock(path)
                report = self.ws.sync()
                self.assertEqual((report["movedFilesWaiting"], report["error"]), (None, None))
                self.check_whole(photos, key + "1")
                self.assertFalse(os.path.exists(self.ws.path(self.folder(key + "0"))))

    def kill_when(self, ready, env):
        """Starts a sync with each file step slowed, kills the program once `ready()` holds,
        then starts it again and syncs."""
        self.ws.restart(env)
        self.ws.sync(wait=False)
        deadline = time.monotonic() + 60
        while not ready():
            self.assertLess(time.monotonic(), deadline, "the instant never came")
            time.sleep(0.01)
        self.ws.app.proc.send_signal(signal.SIGKILL)
        self.ws.app.proc.wait(10)
        self.ws.restart()
        report = self.ws.sync()
        self.assertEqual((report["error"], report["movedFilesWaiting"]), (None, None))
        return report

    def test_a_kill_at_any_instant_of_a_pulled_move_leaves_nothing_behind(self):
        count, slow = 8, {"ZELVIO_TEST_SLOW_FILE_STEP_MS": "150"}

        def entries(key):
            folder = self.ws.path(self.folder(key) + "/raw")
            return len(os.listdir(folder)) if os.path.isdir(folder) else 0

        # Before the commit, while the new names are made; after it, while the old ones go.
        instants = [("nouveaux noms", lambda new, old: entries(new) >= 1),
                    ("presque tous placés", lambda new, old: entries(new) >= count - 1),
                    ("anciens noms", lambda new, old: 0 < entries(old) < count),
                    ("derniers anciens noms", lambda new, old: 0 < entries(old) <= 2)]
        photos = self.receive("k0", count)
        key, rounds = "k0", 0
        for across in (False, True):
            for when, ready in instants:
                with self.subTest(when, across_file_systems=across):
                    rounds += 1
                    target = "k%d" % rounds
                    if across:
                        self.tmpfs(self.patient_folder(target), 64 << 20)
                    self.move(photos, key, target)
                    self.kill_when(lambda: ready(target, key), slow)
                    self.check_whole(photos, target)
                    self.assertFalse(os.path.exists(self.ws.path(self.folder(key))))
                    key = target

        # The two photos holding one picture deleted elsewhere, killed once the first of their
        # files went: no copy of the picture stays.
        shared = sorted(photos)[:2]
        self.assertEqual(photos[shared[0]], photos[shared[1]])
        files = [self.ws.path(raw) for _, raw in self.rows_of(shared).values()]
        at = self.later()
        self.store.add_rows([{"table_name": "tombstones", "record_id": "photos/" + pid,
                              "row_updated_at": at, "payload_json": "{}"} for pid in shared],
                            "poste-voisin")
        self.kill_when(lambda: not all(os.path.exists(f) for f in files), slow)
        self.assertEqual(self.ws.sql("SELECT COUNT(*) FROM photos WHERE id IN (?, ?)",
                                     tuple(shared)), [(0,)])
        held = [os.path.join(d, f) for d, _, names in os.walk(self.ws.path("media"))
                for f in names]
        self.assertNotIn(photos[shared[0]], [b3sum(f) for f in held])
        self.check_named_whole({p: photos[p] for p in sorted(photos)[2:]})


if __name__ == "__main__":
    unittest.main()
