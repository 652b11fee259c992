"""Case packages between two programs: preview, write, read back and import, and packages
made by hand to break the reader's rules."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from envoi_fixtures import V8, NOT_AN_ENVOI, Workstation, b3sum, fill_sender, make_jpeg
from test_receiver_sync_disk import NO_NAMESPACE, _libc, mount_tmpfs
from zelvio_client import App, kill_during


class EnvoiPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-")
        cls.sender = cls.receiver = None
        try:
            cls.sender = Workstation(cls.root, "envoi", env={"ZELVIO_TEST_SLOW_FILE_STEP_MS": "0"})
            cls.receiver = Workstation(cls.root, "recoit")
            inbox = os.path.join(cls.root, "inbox")
            os.makedirs(inbox)
            cls.case, cls.photos = fill_sender(cls.sender, inbox)
            cls.out = os.path.join(cls.root, "out")
            os.makedirs(cls.out)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for ws in (cls.sender, cls.receiver):
            if ws:
                ws.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def write(self, name, **args):
        return self.sender.call("envoi_ecrire", dict({"caseId": self.case, "garderIdentite": False,
                                                      "chemin": os.path.join(self.out, name)}, **args))

    def test_round_trip_between_two_catalogues(self):
        preview = self.sender.call("envoi_apercu", {"caseId": self.case, "garderIdentite": False})
        self.assertEqual(list(preview), ["titre", "photos", "poids", "identiteGardee",
                                         "avertissements", "fichiersIntrouvables"])
        self.assertEqual((preview["titre"], preview["photos"], preview["avertissements"],
                          preview["fichiersIntrouvables"]), ("Cas Dupont", 3, [], 0))

        self.sender.bridge.all_events.clear()
        written = self.write("dupont", emetteur="  Dr Martin ")
        path = os.path.join(self.out, "dupont.zelvio")
        self.assertEqual(written["chemin"], path)
        self.assertEqual(written["poids"], os.path.getsize(path))
        self.assertEqual((written["photos"], written["avertissements"]), (3, []))
        progress = [e["payload"] for e in self.sender.bridge.all_events
                    if e["event"] == "envoi:progression"]
        self.assertEqual(progress[0]["fait"], 0)
        self.assertEqual(progress[-1]["fait"], progress[-1]["total"])
        self.assertFalse(os.path.exists(path + ".partiel"))

        self.assertEqual(subprocess.run(["unzip", "-tq", path], capture_output=True).returncode, 0)
        listing = subprocess.run(["zipinfo", path], capture_output=True, text=True, check=True).stdout
        self.assertEqual(listing.count(" stor 80-Jan-01 00:00 "), 5, listing)
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            self.assertEqual(names[:2], ["envoi.json", "lignes.jsonl"])
            self.assertEqual(len(names), 5)
            for i in infos:
                self.assertEqual((i.compress_type, i.date_time, i.extra), (0, (1980, 1, 1, 0, 0, 0), b""))
            for name in names[2:]:
                self.assertEqual(b3sum(z.read(name)), name[len("originaux/"):])
            manifest_bytes = z.read("envoi.json")
            lines = z.read("lignes.jsonl").decode()
        self.assertTrue(manifest_bytes.startswith(b'{\n  "format": 1,\n  "catalogue": '))
        self.assertTrue(manifest_bytes.endswith(b'\n  "emetteur": "Dr Martin"\n}'))
        self.assertTrue(lines.endswith("\n") and "\r" not in lines)
        manifest = json.loads(manifest_bytes)
        self.assertEqual((manifest["casId"], manifest["photos"], manifest["identiteGardee"]),
                         (self.case, 3, False))

        self.assertEqual(self.receiver.call("envoi_lire_manifeste", {"chemin": path}), manifest)

        first = self.receiver.call("envoi_importer", {"chemin": path}, timeout=180)
        self.assertEqual(list(first), ["casId", "titre", "photos", "dejaPresent",
                                       "fichiersNonRanges", "photosTouchees", "nonRanges"])
        self.assertEqual((first["casId"], first["titre"], first["photos"], first["dejaPresent"],
                          first["fichiersNonRanges"]), (self.case, "Cas Dupont", 3, False, 0))
        for pid in first["photosTouchees"]:
            self.assertRegex(pid, V8)
        self.receiver.app.wait_log("[Envoi] envoi ouvert : 3 photo(s), déjà présent : false")

        [(nom, prenom, naissance)] = self.receiver.sql(
            "SELECT nom, prenom, date_naissance FROM patients WHERE nom LIKE 'anonyme%'")
        self.assertEqual((nom, prenom, naissance), ("anonyme", "Patient", None))
        rows = self.receiver.sql("SELECT id, raw_path, proxy_path, thumb_path, original_filename, "
                                 "raw_content_hash, updated_at FROM photos ORDER BY id")
        self.assertEqual(sorted(r[0] for r in rows), sorted(first["photosTouchees"]))
        for pid, raw, proxy, thumb, name, hash_, updated in rows:
            self.assertRegex(name, r"^photo-0[123]\.jpg$")
            with open(os.path.join(self.receiver.catalog, raw), "rb") as f:
                self.assertEqual(b3sum(f.read()), hash_)
            for p in (proxy, thumb):
                fmt = subprocess.run(["identify", "-format", "%m", os.path.join(self.receiver.catalog, p)],
                                     capture_output=True, text=True, check=True).stdout
                self.assertEqual(fmt, "JPEG")
            self.assertNotEqual(updated[:4], "9999")
        self.assertEqual(len({r[1] for r in rows}), 3)
        edited = self.receiver.sql("SELECT photo_id FROM photo_edit_events")
        self.assertEqual(len(edited), 1)
        self.assertIn(edited[0][0], first["photosTouchees"])
        self.assertGreaterEqual(len(self.receiver.sql(
            "SELECT 1 FROM photo_adjustments_history WHERE photo_id = ?", (edited[0][0],))), 1)

        again = self.receiver.call("envoi_importer", {"chemin": path}, timeout=180)
        self.assertEqual((again["dejaPresent"], again["fichiersNonRanges"], again["photosTouchees"]),
                         (True, 0, first["photosTouchees"]))
        upload = os.path.join(self.receiver.catalog, "upload")
        self.assertEqual([n for n in os.listdir(upload) if n.startswith("envoi-")], [])

    def test_composition_keeps_identity_and_cancel_leaves_nothing(self):
        preview = self.sender.call("envoi_apercu", {"photoIds": self.photos[:1], "garderIdentite": True})
        self.assertEqual((preview["titre"], preview["photos"], preview["identiteGardee"]),
                         ("Envoi d'un confrère", 1, True))
        self.assertEqual(self.sender.error("envoi_apercu", {"garderIdentite": True}), "Rien à envoyer.")
        self.assertEqual(self.sender.error("envoi_apercu", {"photoIds": [], "garderIdentite": True}),
                         "Aucune photo à envoyer : glissez des photos dans la composition.")
        # A cancel with no write running does not stop the next one.
        self.assertIsNone(self.sender.call("envoi_annuler"))
        written = self.write("CAS.ZELVIO", photoIds=self.photos[:1])
        self.assertEqual(written["chemin"], os.path.join(self.out, "CAS.ZELVIO"))
        with zipfile.ZipFile(written["chemin"]) as z:
            self.assertIsNone(json.loads(z.read("envoi.json"))["emetteur"])

    def test_cancelled_write_leaves_nothing(self):
        # A restarted sender whose writer pauses after each piece, with a 6 MiB original.
        ws = Workstation(self.root, "lent", env={"ZELVIO_TEST_SLOW_FILE_STEP_MS": "400"})
        try:
            pid = ws.call("patient_create", {"params": {"nom": "Lent", "prenom": "Test"}})
            sid = ws.call("session_create", {"params": {"patientId": pid}})
            inbox = os.path.join(self.root, "inbox-lent")
            os.makedirs(inbox)
            subprocess.run(["convert", "-size", "1400x1400", "plasma:", "-quality", "100",
                            os.path.join(inbox, "grand.tif")], check=True)
            [photo] = ws.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                      "sessionId": sid}, timeout=120)
            target = os.path.join(self.root, "annule.zelvio")
            call = ws.bridge.send({"cmd": "envoi_ecrire", "args": {
                "photoIds": [photo["id"]], "garderIdentite": False, "chemin": target}})
            ws.bridge.wait_event("envoi:progression", timeout=60)
            self.assertIsNone(ws.call("envoi_annuler"))
            self.assertEqual(ws.bridge.wait(call)["err"], "Envoi annulé.")
            self.assertEqual([n for n in os.listdir(self.root) if n.startswith("annule")], [])
        finally:
            ws.stop()

    def test_a_killed_write_leaves_nothing_once_the_next_one_is_written(self):
        # The writer pauses after each piece: the kill lands while the ZIP library writes the
        # archive under its own temporary, beside the package's partial file.
        env = {"ZELVIO_TEST_SLOW_FILE_STEP_MS": "300"}
        ws = Workstation(self.root, "tue", env=env)
        try:
            pid = ws.call("patient_create", {"params": {"nom": "Tue", "prenom": "Test"}})
            sid = ws.call("session_create", {"params": {"patientId": pid}})
            inbox = os.path.join(self.root, "inbox-tue")
            os.makedirs(inbox)
            make_jpeg(os.path.join(inbox, "a.jpg"), "red")
            [photo] = ws.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                      "sessionId": sid}, timeout=120)
            folder = os.path.join(self.root, "sortie-tue")
            os.makedirs(folder)
            args = {"photoIds": [photo["id"]], "garderIdentite": False,
                    "chemin": os.path.join(folder, "cas")}
            zip_temp = re.compile(r"^cas\.zelvio\.partiel\.\w{6}$")
            self.assertTrue(kill_during(ws.app, "envoi_ecrire", args, 0, aim=lambda: any(
                zip_temp.match(n) for n in os.listdir(folder))))
            self.assertIn("cas.zelvio.partiel", os.listdir(folder))

            ws.app.bridge.close()
            ws.app = App(root=os.path.join(self.root, "tue"), env=env)
            ws.bridge = ws.app.bridge
            ws.call("catalog_open", {"path": ws.catalog})
            ws.call("envoi_ecrire", dict(args, chemin=os.path.join(folder, "autre")))
            self.assertEqual(os.listdir(folder), ["autre.zelvio"])
        finally:
            ws.stop()

    @unittest.skipIf(NO_NAMESPACE, "needs a mount namespace: %s" % NO_NAMESPACE)
    def test_each_original_an_import_could_not_file_comes_with_its_cause(self):
        path = self.write("non-ranges")["chemin"]

        def fill(folder):
            with open(os.path.join(folder, "plein"), "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError:
                    pass
        for name, read_only, cause in (
                ("lecture-seule", True, "Écriture impossible : Read-only file system"),
                ("plein", False, "Écriture impossible : disque plein (No space left on device")):
            ws = Workstation(self.root, name)
            patients = os.path.join(ws.catalog, "media", "patients")
            os.makedirs(patients, exist_ok=True)
            mount_tmpfs(patients, 1 << 20, read_only=read_only)
            try:
                if not read_only:
                    fill(patients)
                got = ws.call("envoi_importer", {"chemin": path}, timeout=180)
            finally:
                ws.stop()
                _libc.umount2(patients.encode(), 0)
            self.assertEqual(got["fichiersNonRanges"], 3, name)
            self.assertEqual([n["photoId"] for n in got["nonRanges"]], got["photosTouchees"], name)
            for n in got["nonRanges"]:
                self.assertEqual(list(n), ["photoId", "fichier", "cause"])
                self.assertRegex(n["fichier"], r"^photo-0[123]\.jpg$")
                self.assertTrue(n["cause"].startswith(cause), (name, n))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_every_imported_file_is_on_disk_before_its_row_names_it(self):
        path = self.write("trace")["chemin"]
        ws = Workstation(self.root, "trace")
        log = os.path.join(self.root, "trace.log")
        try:
            tracer = subprocess.Popen(
                ["strace", "-f", "-qq", "-s", "4096", "-o", log, "-p", str(ws.app.proc.pid), "-e",
                 "trace=open,openat,close,fsync,fdatasync,link,linkat,rename,renameat,renameat2"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                # Attached once the program's own calls show in the trace.
                while not os.path.exists(log) or os.path.getsize(log) == 0:
                    ws.call("envoi_lire_manifeste", {"chemin": path})
                ws.call("envoi_importer", {"chemin": path}, timeout=180)
            finally:
                tracer.terminate()
                tracer.wait(30)
            raws = [os.path.join(ws.catalog, r) for (r,) in ws.sql("SELECT raw_path FROM photos")]
            made = [os.path.join(ws.catalog, f)
                    for row in ws.sql("SELECT proxy_path, thumb_path FROM photos") for f in row]
        finally:
            ws.stop()
        self.assertEqual(len(raws), 3)
        self.assertEqual(len(made), 6)
        steps = traced_syncs_and_names(log)
        for raw in raws:
            named = [i for i, (kind, target, source) in enumerate(steps)
                     if kind == "name" and target == raw]
            self.assertEqual(len(named), 1, raw)
            i = named[0]
            source = steps[i][2]
            self.assertIn(("sync", source, None), steps[:i], raw)
            self.assertIn(("sync", os.path.dirname(raw), None), steps[i + 1:], raw)
        # The proxies and thumbnails, made in the staging folder (or in place when that failed):
        # the folder of each holds its last name before the import answers.
        for f in made:
            named = [i for i, (kind, target, source) in enumerate(steps)
                     if kind == "name" and target == f]
            self.assertTrue(named, f)
            i = named[-1]
            self.assertIn(("sync", os.path.dirname(f), None), steps[i + 1:], f)


def traced_syncs_and_names(log):
    """From an strace log, in call order: ("sync", path, None) for each file or folder synced and
    ("name", new path, old path) for each link or rename that gave a file a name."""
    opened = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)",.*\) = (\d+)')
    linked_fd = re.compile(r'linkat\(AT_FDCWD, "/proc/self/fd/(\d+)", AT_FDCWD, "([^"]*)".*\) = 0')
    named = re.compile(r'(?:link|rename)(?:at2?)?\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\) = 0')
    closed = re.compile(r'close\((\d+)\) += 0')
    synced = re.compile(r'f(?:data)?sync\((\d+)\) += 0')
    fds, steps, pending = {}, [], {}
    with open(log) as f:
        for line in f:
            pid, _, call = line.rstrip("\n").partition(" ")
            if call.endswith("<unfinished ...>"):
                pending[pid] = call[:-len("<unfinished ...>")]
                continue
            if call.startswith("<..."):
                call = pending.pop(pid, "") + call.split("resumed>", 1)[-1]
            m = linked_fd.search(call)
            if m:
                fds[m.group(1)] = m.group(2)
                continue
            m = opened.search(call)
            if m:
                fds[m.group(2)] = m.group(1)
            elif (m := named.search(call)):
                steps.append(("name", m.group(2), m.group(1)))
            elif (m := closed.search(call)):
                fds.pop(m.group(1), None)
            elif (m := synced.search(call)):
                steps.append(("sync", fds.get(m.group(1)), None))
    return steps


def hostile_package(path, manifest, rows, members, deflate=()):
    """A package made by hand: envoi.json, lignes.jsonl, then the given members."""
    with zipfile.ZipFile(path, "w") as z:
        def put(name, data):
            method = zipfile.ZIP_DEFLATED if name in deflate else zipfile.ZIP_STORED
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, compress_type=method)
        put("envoi.json", manifest if isinstance(manifest, (bytes, str)) else json.dumps(manifest))
        put("lignes.jsonl", "".join(json.dumps(r) + "\n" for r in rows))
        for name, data in members:
            put(name, data)


class PackageTarget(unittest.TestCase):
    """A catalogue of its own for the class's tests, and a sound package made by hand."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-envoi-hostile-")
        cls.ws = None
        try:
            cls.ws = Workstation(cls.root, "cible")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ws:
            cls.ws.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def sound(self):
        data = b"\xff\xd8 not really a jpeg"
        h = b3sum(data)
        manifest = {"format": 1, "catalogue": 0, "appli": "1.0.0", "creeLe": "2026-01-01T00:00:00+00:00",
                    "casId": "case-h", "titre": "T", "photos": 1, "poids": len(data),
                    "identiteGardee": False, "emetteur": None}
        rows = [
            {"table": "patients", "id": "pa-h", "updated_at": "2026-01-01 00:00:00",
             "contenu": {"id": "pa-h", "nom": "X", "prenom": "Y", "updated_at": "2026-01-01 00:00:00"}},
            {"table": "sessions", "id": "se-h", "updated_at": "2026-01-01 00:00:00",
             "contenu": {"id": "se-h", "patient_id": "pa-h", "updated_at": "2026-01-01 00:00:00"}},
            {"table": "photos", "id": "ph-h", "updated_at": "2026-01-01 00:00:00",
             "contenu": {"id": "ph-h", "session_id": "se-h", "raw_content_hash": h,
                         "original_filename": "a.jpg", "updated_at": "2026-01-01 00:00:00"}},
            {"table": "photo_edit_events", "id": "ev-h", "updated_at": "2026-01-01 00:00:00",
             "contenu": {"id": "ev-h", "photo_id": "ph-h", "updated_at": "2026-01-01 00:00:00"}},
            {"table": "clinical_cases", "id": "case-h", "updated_at": "2026-01-01 00:00:00",
             "contenu": {"id": "case-h", "photo_ids": '["ph-h"]', "updated_at": "2026-01-01 00:00:00"}},
        ]
        return manifest, rows, [("originaux/" + h, data)]

    def stray(self):
        """Files named x anywhere under the test's folder, and staging folders left behind."""
        found = [os.path.join(d, f) for d, _, fs in os.walk(self.root) for f in fs if f == "x"]
        upload = os.path.join(self.ws.catalog, "upload")
        return found + [n for n in os.listdir(upload) if n.startswith("envoi-")]


class HostilePackageTest(PackageTarget):

    def test_each_spoilt_package_is_refused_and_changes_nothing(self):
        ws = self.ws
        # A foreign photo this catalogue already has: no package may rewrite its history.
        pid = ws.call("patient_create", {"params": {"nom": "Local", "prenom": "P"}})
        sid = ws.call("session_create", {"params": {"patientId": pid}})
        ws.sql("INSERT INTO photos (id, session_id) VALUES ('foreign', ?)", (sid,))

        def spoil(f):
            m, r, mem = self.sound()
            extra = f(m, r, mem)
            extra = extra if isinstance(extra, dict) else {}
            return m, r, mem, extra

        def row(rows, table):
            return next(x for x in rows if x["table"] == table)

        cases = {
            "deflated": lambda m, r, mem: {"deflate": ("lignes.jsonl",)},
            "duplicate name": lambda m, r, mem: mem.append(mem[0]),
            "2 MiB manifest": lambda m, r, mem: m.update(pad="x" * (2 << 20)),
            "session ../../x": lambda m, r, mem: (row(r, "sessions").update(id="../../x"),
                                                  row(r, "sessions")["contenu"].update(id="../../x"),
                                                  row(r, "photos")["contenu"].update(session_id="../../x")),
            "foreign photo event": lambda m, r, mem: row(r, "photo_edit_events")["contenu"].update(photo_id="foreign"),
            "updated_at 9999": lambda m, r, mem: row(r, "patients")["contenu"].update(updated_at="9999-12-31 00:00:00"),
        }
        before = ws.snapshot()
        for what, f in cases.items():
            with self.subTest(what):
                m, r, mem, extra = spoil(f)
                path = os.path.join(self.root, "p.zelvio")
                hostile_package(path, m, r, mem, **extra)
                self.assertEqual(ws.error("envoi_importer", {"chemin": path}), NOT_AN_ENVOI)
                self.assertEqual(ws.snapshot(), before)
                os.remove(path)
        self.assertEqual(self.stray(), [])

    def test_a_blank_sender_name_reads_as_none(self):
        """Another writer may leave the name of spaces that ours trims away: reading trims it too."""
        for typed, shown in (("   ", None), ("\u00a0\u2003\t", None), ("  Dr Été ", "Dr Été")):
            with self.subTest(typed=typed):
                m, r, mem = self.sound()
                m["emetteur"] = typed
                path = os.path.join(self.root, "nom.zelvio")
                hostile_package(path, m, r, mem)
                self.assertEqual(self.ws.call("envoi_lire_manifeste", {"chemin": path})["emetteur"], shown)
                os.remove(path)

    def test_photos_sharing_an_original_are_filed_in_package_order(self):
        """Proxies of several photos are made at once: a later photo with the same original
        still finds it where the earlier one filed it."""
        m, r, _ = self.sound()
        originals = []
        for colour in ("red", "blue"):
            jpeg = os.path.join(self.root, colour + ".jpg")
            make_jpeg(jpeg, colour, "640x480")
            with open(jpeg, "rb") as f:
                originals.append(f.read())
        hashes = [b3sum(o) for o in originals]
        photos = [("ph-1", 0), ("ph-2", 0), ("ph-3", 1), ("ph-4", 1), ("ph-5", 0)]
        rows = [x for x in r if x["table"] in ("patients", "sessions")]
        for pid, k in photos:
            rows.append({"table": "photos", "id": pid, "updated_at": "2026-01-01 00:00:00",
                         "contenu": {"id": pid, "session_id": "se-h", "raw_content_hash": hashes[k],
                                     "original_filename": "%s.jpg" % pid,
                                     "updated_at": "2026-01-01 00:00:00"}})
        rows.append({"table": "clinical_cases", "id": "case-h", "updated_at": "2026-01-01 00:00:00",
                     "contenu": {"id": "case-h", "updated_at": "2026-01-01 00:00:00",
                                 "photo_ids": json.dumps([p for p, _ in photos])}})
        m.update(casId="case-h", photos=len(photos))
        path = os.path.join(self.root, "shared.zelvio")
        hostile_package(path, m, rows, [("originaux/" + h, o) for h, o in zip(hashes, originals)])
        result = self.ws.call("envoi_importer", {"chemin": path}, timeout=120)
        self.assertEqual((result["photos"], result["fichiersNonRanges"], result["photosTouchees"]),
                         (5, 0, [p for p, _ in photos]))
        got = dict((row[0], row[1:]) for row in self.ws.sql(
            "SELECT id, raw_path, proxy_path, thumb_path FROM photos WHERE id IN (%s)"
            % ", ".join("'%s'" % p for p, _ in photos)))
        # The first photo of each original files it; the others get a file of their own of it.
        for pid, _ in photos:
            self.assertTrue(got[pid][0].endswith("/raw/%s.jpg" % pid), got[pid])
        for pid, (raw, proxy, thumb) in got.items():
            with open(os.path.join(self.ws.catalog, raw), "rb") as f:
                self.assertEqual(b3sum(f.read()), hashes[dict(photos)[pid]])
            for made in (proxy, thumb):
                self.assertTrue(os.path.isfile(os.path.join(self.ws.catalog, made)), (pid, made))
        self.assertEqual(self.stray(), [])

    def test_paths_and_member_names_of_a_package_are_never_used(self):
        m, r, mem = self.sound()
        next(x for x in r if x["table"] == "photos")["contenu"].update(
            raw_path="/etc/passwd", proxy_path="../../p.jpg", deleted_at="2026-01-01",
            original_filename="../..")
        mem.append(("../x", b"evil"))
        path = os.path.join(self.root, "raw.zelvio")
        hostile_package(path, m, r, mem)
        result = self.ws.call("envoi_importer", {"chemin": path}, timeout=120)
        self.assertEqual((result["photos"], result["fichiersNonRanges"]), (1, 0))
        [(raw, deleted)] = self.ws.sql("SELECT raw_path, deleted_at FROM photos WHERE id = 'ph-h'")
        self.assertIsNone(deleted)
        self.assertRegex(raw, r"^media/patients/pa-h/sessions/se-h/raw/[0-9a-f]{16}\.bin$")
        self.assertEqual(self.stray(), [])



class PremadeProxyTest(PackageTarget):
    def test_each_photo_gets_the_proxy_of_its_own_original_under_its_own_name(self):
        """The proxies made while the package is read go to the photo they were made for, turned
        by its orientation; a photo whose name is already taken in its folder gets its files
        under the name it is filed by."""
        m, r, _ = self.sound()
        raw_dir = os.path.join(self.ws.catalog, "media", "patients", "pa-h", "sessions", "se-h",
                               "raw")
        os.makedirs(raw_dir, exist_ok=True)
        with open(os.path.join(raw_dir, "pris.jpg"), "wb") as f:
            f.write(b"already here")
        photos = [("ph-rouge", "red", "rouge.jpg", 1), ("ph-bleu", "blue", "bleu.jpg", 6),
                  ("ph-vert", "lime", "pris.jpg", 1)]
        rows = [x for x in r if x["table"] in ("patients", "sessions")]
        members, hashes = [], {}
        for pid, colour, name, orientation in photos:
            jpeg = os.path.join(self.root, colour + ".jpg")
            make_jpeg(jpeg, colour, "640x480")
            with open(jpeg, "rb") as f:
                data = f.read()
            hashes[pid] = b3sum(data)
            members.append(("originaux/" + hashes[pid], data))
            rows.append({"table": "photos", "id": pid, "updated_at": "2026-01-01 00:00:00",
                         "contenu": {"id": pid, "session_id": "se-h", "raw_content_hash": hashes[pid],
                                     "original_filename": name, "orientation": orientation,
                                     "updated_at": "2026-01-01 00:00:00"}})
        rows.append({"table": "clinical_cases", "id": "case-h", "updated_at": "2026-01-01 00:00:00",
                     "contenu": {"id": "case-h", "updated_at": "2026-01-01 00:00:00",
                                 "photo_ids": json.dumps([p[0] for p in photos])}})
        m.update(photos=len(photos))
        path = os.path.join(self.root, "own.zelvio")
        hostile_package(path, m, rows, members)
        result = self.ws.call("envoi_importer", {"chemin": path}, timeout=120)
        self.assertEqual((result["photos"], result["fichiersNonRanges"]), (3, 0))

        def look(p):
            """Width, height and the strongest channel (0 red, 1 green, 2 blue)."""
            out = subprocess.run(["convert", os.path.join(self.ws.catalog, p), "-format",
                                  "%w %h ", "-write", "info:", "-resize", "1x1!", "-format",
                                  "%[fx:r] %[fx:g] %[fx:b]", "info:"],
                                 capture_output=True, text=True, check=True).stdout.split()
            rgb = [float(v) for v in out[2:]]
            return int(out[0]), int(out[1]), rgb.index(max(rgb))

        expected = {"ph-rouge": ("rouge.jpg", (640, 480), 0), "ph-bleu": ("bleu.jpg", (480, 640), 2),
                    "ph-vert": (hashes["ph-vert"][:8] + "-pris.jpg", (640, 480), 1)}
        for pid, (name, size, channel) in expected.items():
            with self.subTest(pid):
                [(raw, proxy, thumb)] = self.ws.sql(
                    "SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?", (pid,))
                self.assertEqual([os.path.basename(p) for p in (raw, proxy, thumb)], [name] * 3)
                self.assertEqual(look(proxy), size + (channel,))
                w, h, c = look(thumb)
                self.assertEqual((w > h, c), (size[0] > size[1], channel))
                self.assertLessEqual(max(w, h), 320)
                # The progress lines name the original as it was filed.
                self.assertIn('generate_proxy: Some("%s")' % name, self.ws.app.stdout())
        self.assertEqual(self.stray(), [])


if __name__ == "__main__":
    unittest.main()
