"""Quarter turns, case imports and exports killed with SIGKILL at varied moments of a slowed
program; after each kill the catalogue is opened again and its rows and files must agree: a turned
photo has the proxy (and thumbnail) of its orientation and no other, an import leaves no staging
folder and no filed original that no row names, an export folder holds only whole files, and no
writer's temporary stays behind once a later program writes there."""
import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from PIL import Image

from envoi_fixtures import Workstation, fill_sender
from geometry_fixtures import CONVERT, identify, make_jpeg
from zelvio_client import App, catalog_sql, kill_during, put_photo, unnamed_media

# Each file step of a turn or an import waits this long, so that kills land between them.
STEP_MS = 60
TURN_KILLS = 14
IMPORT_KILLS = 8
EXPORT_KILLS = 12
TEMPORARY = re.compile(r"(.+\.tmp\.\d+\.\d+|\..+\.[0-9a-f-]{36}\.tmp)$")
# Quarter turns clockwise that an orientation code stands for (no mirrored codes occur here).
QUARTERS = {1: 0, 6: 1, 3: 2, 8: 3}


def final_name(temporary):
    """The name a temporary is renamed to when its file is whole."""
    if temporary.startswith("."):
        return temporary[1:].rsplit(".", 2)[0]
    return temporary.rsplit(".", 3)[0]


def temporaries(folder):
    return [os.path.join(d, f) for d, _, files in os.walk(folder) for f in files
            if TEMPORARY.match(f)]


def wait_until(pred, timeout=30.0):
    deadline = time.time() + timeout
    while not pred():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


class KilledWrites(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-kills-")
        self.app_root = os.path.join(self.root, "app")
        self.rng = random.Random(43)

    step_ms = STEP_MS

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, slow=False):
        env = {"ZELVIO_TEST_SLOW_FILE_STEP_MS": str(self.step_ms)} if slow else None
        return App(root=self.app_root, env=env)

    def kill(self, app, cmd, args, duration, aim=None):
        """Kills the program at a random moment of `cmd`, or as soon as aim() holds."""
        self.assertTrue(kill_during(app, cmd, args, self.rng.uniform(0.0, duration), aim),
                        "window never seen")
        app.stop()

    def reopened(self, catalog, leftovers):
        """A slowed program with the catalogue open again, once what the kill left is gone."""
        app = self.start(slow=True)
        app.bridge.call("catalog_open", {"path": catalog})
        if not wait_until(lambda: not leftovers()):
            app.stop()
            self.fail("left after the opening: %s" % leftovers())
        return app


class KilledQuarterTurns(KilledWrites):

    def expected_proxy(self, original, orientation):
        out = os.path.join(self.root, "expected.png")
        subprocess.run([CONVERT, original, "-rotate", str(90 * QUARTERS[orientation]), out],
                       check=True)
        return out

    def same_picture(self, a, b):
        r = subprocess.run([CONVERT.replace("convert", "compare"), "-metric", "RMSE", a, b,
                            "null:"], capture_output=True, text=True)
        return float(r.stderr.split("(")[1].rstrip(")")) < 0.03

    def check_photos(self, catalog, cache, originals):
        rows = catalog_sql(catalog, "SELECT id, orientation, width, height, proxy_path, "
                                    "cached_thumbnail_path FROM photos")
        named = set()
        for pho, orientation, width, height, proxy, cached in rows:
            path = os.path.join(catalog, proxy)
            named.add(path)
            self.assertTrue(os.path.isfile(path), proxy)
            self.assertEqual(identify(path), "%d %d" % (width, height), pho)
            self.assertTrue(self.same_picture(
                path, self.expected_proxy(originals[pho], orientation)), (pho, orientation))
            if cached and os.path.exists(os.path.join(cache, cached)):
                w, h = map(int, identify(os.path.join(cache, cached)).split())
                self.assertEqual(w > h, width > height, (pho, cached))
        folder = os.path.dirname(next(iter(named)))
        self.assertEqual({os.path.join(folder, f) for f in os.listdir(folder)}, named)
        return {pho: orientation for pho, orientation, *_ in rows}

    def test_killed_turns_leave_each_row_with_the_proxy_of_its_orientation(self):
        catalog = os.path.join(self.root, "Catalogue")
        inbox = os.path.join(self.root, "inbox")
        os.makedirs(inbox)
        cache = os.path.join(self.app_root, "home", ".cache", "fr.zelvio.desktop", "thumbnails")
        with self.start() as app:
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            pid = app.bridge.call("patient_create", {"params": {"nom": "Tour", "prenom": "T"}})
            sid = app.bridge.call("session_create", {"params": {"patientId": pid,
                                                                "title": "Bilan"}})
            # A mark of its own each, so that the import keeps both.
            files = [make_jpeg(os.path.join(inbox, "p%d.jpg" % k), 640, 480, extra=(
                "-fill", "red", "-draw", "rectangle %d,470 %d,479" % (k * 8, k * 8 + 4)))
                for k in range(2)]
            photos = app.bridge.call("ingest_import_files", {
                "paths": files, "patientId": pid, "sessionId": sid}, timeout=120)
        originals = {}
        for p in photos:
            originals[p["id"]] = os.path.join(self.root, p["id"] + ".png")
            subprocess.run([CONVERT, os.path.join(catalog, catalog_sql(
                catalog, "SELECT proxy_path FROM photos WHERE id = ?", (p["id"],))[0][0]),
                originals[p["id"]]], check=True)
        ids = sorted(originals)

        def leftovers():
            return ([n for n in os.listdir(catalog) if n.startswith("pending-")] +
                    temporaries(catalog) + (temporaries(cache) if os.path.isdir(cache) else []))

        # How long a whole slowed turn takes, so that the kills spread over all of it.
        app = self.reopened(catalog, leftovers)
        began = time.time()
        app.bridge.call("photo_rotate_orientation", {"photoId": ids[0], "direction": "right"})
        duration = (time.time() - began) * 1.2
        app.stop()
        turned = kept = rounds = 0
        app = self.reopened(catalog, leftovers)
        before = self.check_photos(catalog, cache, originals)
        # Random moments first; a side they missed (a kill can, under load) is then aimed at:
        # killed once the row holds its new orientation, or at once.
        while rounds < TURN_KILLS or (not (turned and kept) and rounds < TURN_KILLS + 4):
            pho = ids[rounds % 2]
            aim = None
            if rounds >= TURN_KILLS:
                aim = (lambda: True) if turned else (lambda pho=pho, was=before[pho]: catalog_sql(
                    catalog, "SELECT orientation FROM photos WHERE id = ?", (pho,))[0][0] != was)
            rounds += 1
            self.kill(app, "photo_rotate_orientation",
                      {"photoId": pho, "direction": self.rng.choice(["left", "right"])}, duration,
                      aim)
            app = self.reopened(catalog, leftovers)
            after = self.check_photos(catalog, cache, originals)
            # Whether the killed turn had committed.
            turned += after[pho] != before[pho]
            kept += after[pho] == before[pho]
            before = after
        app.stop()
        # Kills landed both before and after the turns' commits.
        self.assertGreater(turned, 0)
        self.assertGreater(kept, 0)
        print("quarter turns: %d kills, %d turned, %d not" % (rounds, turned, kept))


class KilledCaseImports(KilledWrites):

    def staging(self, catalog):
        upload = os.path.join(catalog, "upload")
        return [n for n in os.listdir(upload) if n.startswith("envoi-")] \
            if os.path.isdir(upload) else []

    def test_killed_imports_leave_no_staging_folder_and_no_unnamed_original(self):
        sender = Workstation(self.root, "envoi")
        try:
            inbox = os.path.join(self.root, "inbox")
            os.makedirs(inbox)
            case, _ = fill_sender(sender, inbox)
            package = os.path.join(self.root, "cas")
            sender.call("envoi_ecrire", {"caseId": case, "garderIdentite": False,
                                         "chemin": package})
            package += ".zelvio"
        finally:
            sender.stop()
        catalog = os.path.join(self.root, "Recoit")
        with self.start() as app:
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
        import_args = {"chemin": package}

        def leftovers():
            return ([n for n in os.listdir(catalog) if n.startswith("pending-")] +
                    self.staging(catalog) + unnamed_media(catalog) + temporaries(catalog))

        app = self.reopened(catalog, leftovers)
        began = time.time()
        app.bridge.call("envoi_importer", import_args, timeout=180)
        duration = (time.time() - began) * 1.1
        app.stop()
        # The next imports find their photos filed and place nothing; a fresh catalogue each
        # round keeps the kills inside the filing.
        # Random moments first; a window they missed (a kill can, under load) is then aimed at.
        windows = {"staging": lambda: self.staging(catalog), "orphan": lambda: unnamed_media(catalog)}
        interrupted = orphans = rounds = 0
        while True:
            aim = None
            if rounds >= IMPORT_KILLS:
                if (interrupted and orphans) or rounds >= IMPORT_KILLS + 4:
                    break
                aim = windows["orphan" if not orphans else "staging"]
            rounds += 1
            shutil.rmtree(catalog)
            app = self.start(slow=True)
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            self.kill(app, "envoi_importer", import_args, duration, aim)
            interrupted += bool(self.staging(catalog))
            orphans += bool(unnamed_media(catalog))
            app = self.reopened(catalog, leftovers)
            # Imported again after the kill: every photo filed once, nothing beside.
            done = app.bridge.call("envoi_importer", import_args, timeout=180)
            app.stop()
            self.assertEqual(done["fichiersNonRanges"], 0)
            self.assertEqual(leftovers(), [])
            raws = catalog_sql(catalog, "SELECT raw_path FROM photos WHERE raw_path IS NOT NULL")
            self.assertEqual(len(raws), 3)
        self.assertGreater(interrupted, 0)
        self.assertGreater(orphans, 0)
        print("case imports: %d kills, %d left a staging folder, %d an unnamed original"
              % (rounds, interrupted, orphans))


def whole_jpeg(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8" or data[-2:] != b"\xff\xd9":
        return False
    try:
        with Image.open(path) as img:
            img.load()
    except OSError:
        return False
    return True


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class KilledExports(KilledWrites):
    """Exports through the queue (a web JPEG and a copy of the original, one folder each), a PDF
    grid and a board, each killed in turn; the export folders lie outside the catalogue, so that
    only the writer itself can remove what a killed writer left there."""

    PHOTOS = 3
    # Each export file waits this long before its rename: the longer part of a slowed export
    # has a temporary in its folder.
    step_ms = 400

    def make_photos(self, app, catalog):
        pid = app.bridge.call("patient_create", {"params": {"nom": "Export", "prenom": "E"}})
        sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        originals = {}
        for k in range(self.PHOTOS):
            pho = "exp-%d" % k
            # Exported as "<original name>.jpg".
            put_photo(catalog, pid, sid, pho, original_filename=pho, width=1200, height=900)
            raw, proxy = catalog_sql(catalog, "SELECT raw_path, proxy_path FROM photos "
                                              "WHERE id = ?", (pho,))[0]
            # Noise, so that the original is a few megabytes to copy and the proxy some work.
            rng = random.Random(k)
            Image.frombytes("RGB", (1600, 1200), rng.randbytes(1600 * 1200 * 3)).save(
                os.path.join(catalog, raw), quality=92)
            Image.frombytes("RGB", (1200, 900), rng.randbytes(1200 * 900 * 3)).save(
                os.path.join(catalog, proxy), quality=90)
            originals[pho + ".jpg"] = sha256(os.path.join(catalog, raw))
        return originals

    def jobs(self, catalog, out):
        proxies = [os.path.join(catalog, p) for (p,) in catalog_sql(
            catalog, "SELECT proxy_path FROM photos ORDER BY id")]
        ids = [i for (i,) in catalog_sql(catalog, "SELECT id FROM photos ORDER BY id")]
        return {
            "export_start": ({"input": {
                "photoIds": ids, "recipeIds": ["recipe_jpeg_web", "recipe_original"],
                "outputFolder": os.path.join(out, "{{recipe}}")}},
                [os.path.join(out, "JPEG - Web 2048px"), os.path.join(out, "Original")]),
            "pdf_export_grid": ({
                "config": {"title": "Suivi", "patientName": "Export E", "date": "12/03/2024",
                           "outputPath": os.path.join(out, "pdf", "grille.pdf")},
                "photos": [{"path": p, "date": "d", "label": "Vue"} for p in proxies] * 2,
                "layout": "2x3"}, [os.path.join(out, "pdf")]),
            "composite_board_export": ({"input": {
                "board": {"outputWidth": 900, "outputHeight": 600, "cols": 2,
                          "slots": [{"index": k, "photoId": i} for k, i in enumerate(ids)]},
                "outputFolder": os.path.join(out, "planche"), "filename": "planche"}},
                [os.path.join(out, "planche")]),
        }

    def run_job(self, app, cmd, args):
        """The job to its end in a living program."""
        answer = app.bridge.call(cmd, args, timeout=180)
        if cmd == "pdf_export_grid":
            return
        ids = set(answer if isinstance(answer, list) else [answer])
        deadline = time.time() + 180
        while True:
            items = [i for i in app.bridge.call("export_queue_list") if i["id"] in ids]
            if all(i["status"] in ("completed", "failed") for i in items):
                break
            self.assertLess(time.time(), deadline, "export not finished")
            time.sleep(0.05)
        self.assertEqual([i.get("errorMessage") for i in items if i["status"] != "completed"],
                         [])

    def check_folder(self, folder, originals):
        """Every file under its final name whole; the temporaries there."""
        names = os.listdir(folder) if os.path.isdir(folder) else []
        for name in names:
            path = os.path.join(folder, name)
            if TEMPORARY.match(name):
                continue
            if name.endswith(".pdf"):
                check = subprocess.run(["qpdf", "--check", path], capture_output=True)
                self.assertEqual(check.returncode, 0, (path, check.stdout[-400:]))
            elif os.path.basename(folder) == "Original":
                self.assertEqual(sha256(path), originals[name], path)
            else:
                self.assertTrue(whole_jpeg(path), path)
        return {n for n in names if TEMPORARY.match(n)}

    def test_killed_exports_leave_whole_files_and_no_temporaries_once_written_again(self):
        catalog = os.path.join(self.root, "Catalogue")
        out = os.path.join(self.root, "exports")
        with self.start() as app:
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            originals = self.make_photos(app, catalog)
        jobs = self.jobs(catalog, out)
        os.makedirs(os.path.join(out, "pdf"))
        rows = catalog_sql(catalog, "SELECT id, raw_path, proxy_path, thumb_path FROM photos "
                                    "ORDER BY id")

        # How long each whole slowed job takes, so that the kills spread over all of it.
        durations = {}
        app = self.start(slow=True)
        app.bridge.call("catalog_open", {"path": catalog})
        for cmd, (args, _) in jobs.items():
            began = time.time()
            self.run_job(app, cmd, args)
            durations[cmd] = (time.time() - began) * 1.2
        app.stop()

        order = ["export_start", "export_start", "pdf_export_grid", "export_start",
                 "composite_board_export"]
        left = {}      # temporaries of killed programs, by folder
        # Random moments first; under load they can miss the windows where a temporary lies in a
        # folder, and then a kill is aimed at one, until one was left and a later writer was seen
        # removing one.
        hits = swept = rounds = 0
        while rounds < EXPORT_KILLS or (not (hits and swept) and rounds < 3 * EXPORT_KILLS):
            cmd = order[rounds % len(order)]
            aim = None
            if rounds >= EXPORT_KILLS and not hits:
                aim = lambda folders=jobs[cmd][1], before=dict(left): any(
                    TEMPORARY.match(n) and n not in before.get(f, set())
                    for f in folders if os.path.isdir(f) for n in os.listdir(f))
            rounds += 1
            args, folders = jobs[cmd]
            # The finished files go, so that a final name seen beside a temporary is this
            # round's (the temporaries stay for the next writer to sweep).
            for folder in folders:
                for n in os.listdir(folder) if os.path.isdir(folder) else []:
                    if not TEMPORARY.match(n):
                        os.remove(os.path.join(folder, n))
            began = time.time_ns()
            app = self.start(slow=True)
            app.bridge.call("catalog_open", {"path": catalog})
            self.kill(app, cmd, args, durations[cmd], aim)
            self.assertEqual(catalog_sql(catalog, "PRAGMA integrity_check"), [("ok",)])
            # An export writes no row: the photos keep their files (the thumbnail queue may
            # have filled in their cached thumbnails meanwhile).
            self.assertEqual(catalog_sql(catalog, "SELECT id, raw_path, proxy_path, thumb_path "
                                                  "FROM photos ORDER BY id"), rows)
            self.assertEqual([p for row in rows for p in row[1:]
                              if not os.path.isfile(os.path.join(catalog, p))], [])
            hit = False
            for folder in folders:
                before = left.get(folder, set())
                # A file takes its name only once whole: the name of a temporary left now is
                # free.
                names = set(os.listdir(folder)) if os.path.isdir(folder) else set()
                for t in {n for n in names if TEMPORARY.match(n)} - before:
                    self.assertNotIn(final_name(t), names, t)
                now = self.check_folder(folder, originals)
                # A file written there by this program: its first write removed what the
                # killed ones had left.
                if any(os.stat(os.path.join(folder, n)).st_mtime_ns >= began
                       for n in os.listdir(folder) if n not in now):
                    self.assertEqual(now & before, set(), folder)
                    swept += bool(before)
                hit |= bool(now - before)
                left[folder] = now
            hits += hit
        # Once more to the end: no temporary anywhere, every file in place.
        with self.start(slow=True) as app:
            app.bridge.call("catalog_open", {"path": catalog})
            for cmd, (args, _) in jobs.items():
                self.run_job(app, cmd, args)
        self.assertEqual(temporaries(out), [])
        expected = {"JPEG - Web 2048px": set(originals), "Original": set(originals),
                    "pdf": {"grille.pdf"}, "planche": {"planche.jpg"}}
        self.assertEqual({f: set(os.listdir(os.path.join(out, f))) for f in expected}, expected)
        for folder in expected:
            self.check_folder(os.path.join(out, folder), originals)
        self.assertGreater(hits, 0)
        self.assertGreater(swept, 0)
        print("exports: %d kills, %d left a temporary, %d times a later writer removed them"
              % (rounds, hits, swept))


if __name__ == "__main__":
    unittest.main()
