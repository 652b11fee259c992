"""A practice for the sync tests that build one by hand: the stand-in server, one clock moved by
the test, workstations that can be killed and started again, and the cases' common set-up and
checks (PracticeCase). The randomized runs (test_sync_random.py) play on the same practice."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from practice_stand_in import PracticeServer
from test_receiver_sync import Workstation, b3sum
from test_sync_convergence import LOCAL, TABLES
from zelvio_client import unnamed_media


# A live row under a trashed parent.
ORPHANED = ("SELECT 'sessions', s.id FROM sessions s JOIN patients p ON p.id = s.patient_id "
            "WHERE s.deleted_at IS NULL AND p.deleted_at IS NOT NULL UNION ALL "
            "SELECT 'photos', f.id FROM photos f JOIN sessions s ON s.id = f.session_id "
            "WHERE f.deleted_at IS NULL AND s.deleted_at IS NOT NULL")

# A file of a session's own folders: only a photo row may name it.
SESSION_FILE = re.compile(r"/media/patients/[^/]+/sessions/[^/]+/(raw|proxy|thumbs)/[^/]+$")


class Clock:
    """The one clock of a practice's programs: a file holding seconds since the epoch, moved by
    the test instead of sleeping. A workstation may read a file of its own, a fixed offset from
    it, as a machine whose clock is a little ahead or behind."""

    def __init__(self, path, start):
        self.path = path
        self.now = float(start)
        self.offsets = {}          # path of a workstation's own file -> seconds
        self.write()

    def own(self, name, offset):
        path = "%s-%s" % (self.path, name)
        self.offsets[path] = offset
        self.write()
        return path

    def write(self):
        for path, offset in [(self.path, 0)] + list(self.offsets.items()):
            with open(path + ".part", "w") as f:
                f.write("%.3f\n" % (self.now + offset))
            os.replace(path + ".part", path)

    def advance(self, seconds):
        self.now += seconds
        self.write()

    def second(self):
        return int(self.now)

    def text(self, offset=0):
        """The time as SQLite writes it, on the practice's clock or one `offset` seconds off."""
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(int(self.now + offset)))


class Station(Workstation):
    """A workstation on the practice's clock (or its own, `offset` seconds from it), which can
    be killed and started again on its own folders."""

    def __init__(self, root, name, server, clock, offset=None):
        self.offset = offset or 0
        path = clock.path if offset is None else clock.own(name, offset)
        super().__init__(root, name, server, name * 32, env={"ZELVIO_TEST_CLOCK_FILE": path})
        self.name = name

    def kill(self):
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait()

    def start_sync(self):
        """Sends a sync without waiting; gives the call's id."""
        return self.bridge.send({"cmd": "receiver_sync_now", "args": {"practitionerId": "prat-1"}})

    def answered(self, call_id):
        try:
            self.bridge.wait(call_id, timeout=0)
            return True
        except TimeoutError:
            return False


def replicated(ws):
    """{table: {id: {column: value}}}: every replicated row as the other workstations get it."""
    out = {}
    for table in TABLES:
        columns = [c for (c,) in ws.sql("SELECT name FROM pragma_table_info(?)", (table,))
                   if c not in LOCAL.get(table, set()) and c not in ("updated_at", "id")]
        where = " WHERE COALESCE(is_builtin, 0) = 0" if table in (
            "export_recipes", "export_templates") else ""
        rows = ws.sql("SELECT id, %s FROM %s%s" % (", ".join(columns), table, where))
        out[table] = {r[0]: dict(zip(columns, r[1:])) for r in rows}
    return out


def server_content(store, like):
    """The server's rows in the shape of `replicated`, with the columns of `like` (a
    workstation's), less the rows a tombstone deleted."""
    gone = set()
    for r in store.rows:
        if r["table_name"] == "tombstones":
            p = json.loads(r["payload_json"])
            gone.add((p["table_name"], p["record_id"]))
    out = {t: {} for t in TABLES}
    for r in store.rows:
        t = r["table_name"]
        if t not in out or (t, r["record_id"]) in gone:
            continue
        payload = json.loads(r["payload_json"])
        if t in ("export_recipes", "export_templates") and payload.get("is_builtin"):
            continue
        columns = next(iter(like[t].values()), None)
        names = list(columns) if columns else [k for k in payload if k not in ("id", "updated_at")]
        out[t][r["record_id"]] = {c: payload.get(c) for c in names}
    return out


def differences(name, mine, theirs, other="serveur", limit=6):
    """Rows that differ between two `replicated` shapes, as lines."""
    out = []
    for t in TABLES:
        for rid in sorted(set(mine[t]) | set(theirs[t])):
            a, b = mine[t].get(rid), theirs[t].get(rid)
            if a != b:
                if a and b:
                    a = {k: v for k, v in a.items() if b.get(k) != v}
                    b = {k: theirs[t][rid][k] for k in a}
                out.append("%s %s/%s: %r, %s %r" % (name, t, rid, a, other, b))
    return out[:limit] + (["… %d de plus" % (len(out) - limit)] if len(out) > limit else [])


class Practice:
    """A stand-in server that ignores what is not newer, a shared clock and workstations."""

    def __init__(self, root, names, start, offsets=None):
        self.root = root
        self.server = PracticeServer(root)
        self.store = self.server.enable_sync()
        self.clock = Clock(os.path.join(root, "horloge"), start)
        self.stations = {}
        self.pictures = {}   # colour -> the one file of that picture
        for n in names:
            self.add(n, (offsets or {}).get(n))

    def add(self, name, offset=None):
        self.stations[name] = Station(self.root, name, self.server, self.clock, offset)
        return self.stations[name]

    def close(self):
        for ws in self.stations.values():
            ws.app.stop()
        self.server.close()

    def settle(self, rounds=3, names=None):
        errors = []
        for _ in range(rounds):
            for n in names or self.stations:
                report = self.stations[n].sync()
                if report["error"] or report["rowsPending"]:
                    errors.append("%s: %s (%d en attente)" % (n, report["error"],
                                                              report["rowsPending"]))
        return errors

    def jpeg(self, name, colour, size="64x48", noise=False):
        path = os.path.join(self.root, "boîte", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["/usr/bin/convert", "-size", size, "xc:" + colour] +
                       (["+noise", "Random"] if noise else []) + ["-quality", "85", path],
                       check=True)
        return path

    def picture(self, name, colour):
        """A file named `name` holding the run's one picture of that colour, byte for byte."""
        if colour not in self.pictures:
            self.pictures[colour] = self.jpeg("original-%d.jpg" % len(self.pictures), colour)
        path = os.path.join(self.root, "boîte", name)
        shutil.copyfile(self.pictures[colour], path)
        return path

    def import_photos(self, ws, pid, sid, paths):
        answer = ws.call("ingest_import_files", {"paths": paths, "patientId": pid, "sessionId": sid})
        by_name = {p["filename"]: p["id"] for p in answer}
        return [by_name.get(os.path.basename(p)) for p in paths]


def clock_start():
    """The clock starts at real time: everything the program stamps and compares, the push's
    cut-off included, follows it from there."""
    return int(time.time())


def server_row(store, table, rid):
    held = [json.loads(r["payload_json"]) for r in store.rows
            if (r["table_name"], r["record_id"]) == (table, rid)]
    return held[0] if held else None


class PracticeCase(unittest.TestCase):
    """Cases each on a practice of its own: their set-up and checks, without a test of their own."""
    maxDiff = None
    prefix = "zelvio-e2e-sync-"   # of a case's folder

    def practice(self, *names):
        """A practice of the workstations `names`, gone with the case: it, then each of them."""
        root = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, root, True)
        p = Practice(root, names, clock_start())
        self.addCleanup(p.close)
        return (p,) + tuple(p.stations[n] for n in names)

    def settled(self, p, names=None):
        self.assertEqual(p.settle(names=names), [])

    def patient(self, ws, nom="Durand", prenom="Élodie"):
        return ws.call("patient_create", {"params": {"nom": nom, "prenom": prenom}})

    def session(self, ws, pid, title="Bilan"):
        return ws.call("session_create", {"params": {"patientId": pid, "title": title}})

    def photo(self, p, ws, path=None, nom="Durand", **jpeg):
        """A patient, a session of theirs and a photo in it: of `path`, else of a new picture
        (`jpeg`: its size, its noise)."""
        pid = self.patient(ws, nom)
        sid = self.session(ws, pid)
        [pho] = p.import_photos(ws, pid, sid,
                                [path or p.jpeg("sourire.jpg", "rgb(200,80,60)", **jpeg)])
        return pid, sid, pho

    def shared_photo(self):
        """Two workstations that both hold a photo A imported."""
        p, a, b = self.practice("a", "b")
        pid, sid, pho = self.photo(p, a)
        self.settled(p)
        return p, a, b, pid, sid, pho

    def move(self, ws, pho, patient, session=None):
        args = {"photoIds": [pho], "targetPatientId": patient}
        if session:
            args["targetSessionId"] = session
        return ws.call("photo_move_to_patient", args)["sessionId"]

    def purged_here_erased_there(self, p, here, there, pid, sid, digest):
        """`here` purges the photo's session, `there` erases its patient at once: the server lets
        the picture go."""
        here.call("session_delete", {"sessionId": sid})
        here.call("trash_purge", {"rootId": sid})
        there.call("patient_erase_immediate", {"patientId": pid})
        self.assertIsNone(there.sync()["error"])
        self.assertNotIn(digest, p.store.complete)

    def digest(self, ws, pho):
        """The content hash of the photo's picture, as `ws` holds the photo."""
        rows = ws.sql("SELECT raw_content_hash FROM photos WHERE id = ?", (pho,))
        self.assertEqual(len(rows), 1, (ws.name, pho))
        return rows[0][0]

    def assert_original(self, ws, pho, digest):
        """`ws` holds the photo's original, of that content."""
        [(raw,)] = ws.sql("SELECT raw_path FROM photos WHERE id = ?", (pho,))
        self.assertIsNotNone(raw, ws.name)
        self.assertEqual(b3sum(ws.path(raw)), digest, ws.name)

    def held(self, p, table, rid, columns):
        """The columns of one row on each workstation and at the server."""
        out = {}
        for n, ws in p.stations.items():
            rows = ws.sql("SELECT %s FROM %s WHERE id = ?" % (", ".join(columns), table), (rid,))
            out[n] = rows[0] if rows else None
        row = server_row(p.store, table, rid)
        out["serveur"] = tuple(row.get(c) for c in columns) if row else None
        return out

    def assert_everywhere(self, p, table, rid, columns, expected):
        self.assertEqual(self.held(p, table, rid, columns),
                         {n: expected for n in list(p.stations) + ["serveur"]})

    def assert_converged(self, p):
        dumps = {n: replicated(ws) for n, ws in p.stations.items()}
        server = server_content(p.store, next(iter(dumps.values())))
        self.assertEqual([d for n, dump in dumps.items() for d in differences(n, dump, server)], [])

    def assert_files_in_session(self, p, pho, sid):
        """On every workstation the photo's three files lie in its session's folders, and no
        file of the media folder is left that no row names."""
        for ws in p.stations.values():
            [(pid,)] = ws.sql("SELECT patient_id FROM sessions WHERE id = ?", (sid,))
            folder = "media/patients/%s/sessions/%s/" % (pid, sid)
            paths = ws.sql("SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?",
                           (pho,))[0]
            for kind, path in zip(("raw", "proxy", "thumbs"), paths):
                self.assertTrue((path or "").startswith(folder + kind + "/"), (ws.name, path))
                self.assertTrue(os.path.isfile(ws.path(path)), (ws.name, path))
            self.assertEqual(unnamed_media(ws.catalog), [], ws.name)

    def originals_whole(self, ws):
        """Rows naming a missing file, or an original not holding the photo's picture, and
        files of the session folders that no row names."""
        out = ["fichier sans ligne %s" % os.path.relpath(f, ws.catalog)
               for f in unnamed_media(ws.catalog) if SESSION_FILE.search(f)]
        for rid, digest, *paths in ws.sql("SELECT id, raw_content_hash, raw_path, proxy_path, "
                                          "thumb_path FROM photos"):
            out += ["%s nomme %s, absent" % (rid, path) for path in paths
                    if path and not os.path.isfile(ws.path(path))]
            if paths[0] and os.path.isfile(ws.path(paths[0])) and b3sum(ws.path(paths[0])) != digest:
                out.append("%s : original %s d'un autre contenu" % (rid, paths[0]))
            if not paths[0]:
                out.append("%s sans son original" % rid)
        return out

    def many_photos(self, p, ws, pid, sid, count, shared):
        """`count` pictures imported into one session, then the first `shared` of them again
        into another of the patient's: photos some of which hold one picture."""
        paths = [p.jpeg("lot-%d.jpg" % k, "rgb(%d,%d,%d)" % (k % 256, 40 * (k // 256), 120),
                        noise=True) for k in range(count)]
        again = [os.path.join(p.root, "boîte", "lot-bis-%d.jpg" % k) for k in range(shared)]
        for source, path in zip(paths, again):
            shutil.copyfile(source, path)
        other = self.session(ws, pid, "Doublons")
        photos = p.import_photos(ws, pid, sid, paths) + p.import_photos(ws, pid, other, again)
        self.assertNotIn(None, photos)
        return photos
