"""Quarter turns and case imports killed with SIGKILL at varied moments of a slowed program; after
each kill the catalogue is opened again and its rows and files must agree: a turned photo has
the proxy (and thumbnail) of its orientation and no other, an import leaves no staging folder
and no filed original that no row names, and no writer's temporary stays behind."""
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from envoi_fixtures import Workstation, fill_sender
from geometry_fixtures import CONVERT, identify, make_jpeg
from zelvio_client import App, catalog_sql

# Each file step of a turn or an import waits this long, so that kills land between them.
STEP_MS = 60
TURN_KILLS = 14
IMPORT_KILLS = 8
TEMPORARY = re.compile(r"(.+\.tmp\.\d+\.\d+|\..+\.[0-9a-f-]{36}\.tmp)$")
# Quarter turns clockwise that an orientation code stands for (no mirrored codes occur here).
QUARTERS = {1: 0, 6: 1, 3: 2, 8: 3}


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

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, slow=False):
        env = {"ZELVIO_TEST_SLOW_FILE_STEP_MS": str(STEP_MS)} if slow else None
        return App(root=self.app_root, env=env)

    def kill(self, app, cmd, args, duration):
        app.bridge.send({"cmd": cmd, "args": args})
        time.sleep(self.rng.uniform(0.0, duration))
        app.proc.send_signal(signal.SIGKILL)
        app.proc.wait(10)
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
        before = self.check_photos(catalog, cache, originals)
        turned = kept = 0
        for k in range(TURN_KILLS + 1):
            app = self.reopened(catalog, leftovers)
            after = self.check_photos(catalog, cache, originals)
            if k > 0:
                # Whether the killed turn of the last round had committed.
                turned += after[pho] != before[pho]
                kept += after[pho] == before[pho]
            if k == TURN_KILLS:
                app.stop()
                break
            before, pho = after, ids[k % 2]
            self.kill(app, "photo_rotate_orientation",
                      {"photoId": pho, "direction": self.rng.choice(["left", "right"])}, duration)
        # Kills landed both before and after the turns' commits.
        self.assertGreater(turned, 0)
        self.assertGreater(kept, 0)
        print("quarter turns: %d kills, %d turned, %d not" % (TURN_KILLS, turned, kept))


class KilledCaseImports(KilledWrites):

    def unnamed_media(self, catalog):
        named = {os.path.normpath(os.path.join(catalog, p)) for row in catalog_sql(
            catalog, "SELECT raw_path, proxy_path, thumb_path FROM photos") for p in row if p}
        return [p for p in glob.glob(os.path.join(catalog, "media", "**", "*"), recursive=True)
                if os.path.isfile(p) and os.path.normpath(p) not in named]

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
                    self.staging(catalog) + self.unnamed_media(catalog) + temporaries(catalog))

        app = self.reopened(catalog, leftovers)
        began = time.time()
        app.bridge.call("envoi_importer", import_args, timeout=180)
        duration = (time.time() - began) * 1.1
        app.stop()
        # The next imports find their photos filed and place nothing; a fresh catalogue each
        # round keeps the kills inside the filing.
        # Under load a kill can miss the window where an original lies unnamed: go on, up to three
        # times the rounds, until both windows were hit.
        interrupted = orphans = rounds = 0
        while rounds < IMPORT_KILLS or (not (interrupted and orphans) and rounds < 3 * IMPORT_KILLS):
            rounds += 1
            shutil.rmtree(catalog)
            app = self.start(slow=True)
            app.bridge.call("catalog_create", {"params": {"path": catalog}})
            self.kill(app, "envoi_importer", import_args, duration)
            interrupted += bool(self.staging(catalog))
            orphans += bool(self.unnamed_media(catalog))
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


if __name__ == "__main__":
    unittest.main()
