"""The thumbnail queue and cache through the real program, rendering on the machine's Vulkan
device (Mesa's software device where there is no GPU): bursts, quarter turns in quick
succession, sizes, session requests, hostile ids and paths."""
import glob
import os
import re
import shutil
import subprocess
import time
import unittest

from geometry_fixtures import CONVERT, GeometryCatalog, identify, make_jpeg

# The first render of a program compiles the GPU pipelines: slow on a software device.
RENDER_TIMEOUT = 300


class ThumbnailQueueTest(GeometryCatalog):

    @classmethod
    def set_up_catalog(cls):
        super().set_up_catalog()
        cls.cache = os.path.join(cls.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
        # One render before the tests, so that none of them waits for the pipelines.
        warm = cls.import_jpeg(64, 48)
        cls.bridge.call("regenerate_photo_thumbnail", {"photoId": warm})
        cls.bridge.wait_event("thumbnail-generated", RENDER_TIMEOUT,
                              pred=lambda p: p["photoId"] == warm)

    def generated(self, pho):
        return [m["payload"] for m in self.bridge.all_events
                if m["event"] == "thumbnail-generated" and m["payload"]["photoId"] == pho]

    def current_files(self, pho):
        return sorted(os.path.basename(p) for p in glob.glob(
            os.path.join(self.cache, pho + "_cached*.jpg")))

    def keyed_files(self):
        return {f for f in os.listdir(self.cache) if re.fullmatch(r"[0-9a-f]{64}\.jpg", f)}

    def wait_generated(self, pho, count=1):
        deadline = time.time() + RENDER_TIMEOUT
        while len(self.generated(pho)) < count:
            if time.time() > deadline:
                raise AssertionError("no thumbnail-generated for " + pho)
            time.sleep(0.05)
        return self.generated(pho)[count - 1]

    def test_burst_while_busy_gives_one_thumbnail(self):
        busy = self.import_jpeg(1600, 1200)
        burst = self.import_jpeg(800, 600)
        self.bridge.call("regenerate_photo_thumbnail", {"photoId": busy, "force": True})
        for _ in range(6):
            self.bridge.call("regenerate_photo_thumbnail", {"photoId": burst})
        last = self.wait_generated(burst)
        self.wait_generated(busy)
        time.sleep(1.0)  # any further job for the photo would have ended by now
        self.assertEqual(len(self.generated(burst)), 1)
        files = self.current_files(burst)
        self.assertEqual(len(files), 1)
        self.assertEqual(last["cachedThumbnailPath"], os.path.join(self.cache, files[0]))
        self.assertEqual(self.photo(burst, "cached_thumbnail_path")["cached_thumbnail_path"],
                         files[0])
        self.assertEqual(identify(last["cachedThumbnailPath"]), "400 300")

    def test_two_quick_turns_give_the_second_turns_thumbnail(self):
        pho = self.import_jpeg(800, 600)
        self.bridge.call("photo_rotate_orientation", {"photoId": pho, "direction": "right"})
        self.bridge.call("photo_rotate_orientation", {"photoId": pho, "direction": "right"})
        deadline = time.time() + RENDER_TIMEOUT
        proxy = self.proxy_file(pho)
        while True:
            events = self.generated(pho)
            if events and identify(events[-1]["cachedThumbnailPath"]) == "400 300":
                break
            self.assertLess(time.time(), deadline, events)
            time.sleep(0.1)
        thumb = events[-1]["cachedThumbnailPath"]
        # The thumbnail shows the proxy turned twice, not once.
        expected = os.path.join(self.root, "expected.png")
        subprocess.run([CONVERT, proxy, "-resize", "400x400", expected], check=True)
        rmse = subprocess.run(["/usr/bin/compare", "-metric", "RMSE", thumb, expected, "null:"],
                              capture_output=True, text=True)
        self.assertLess(float(rmse.stderr.split("(")[1].rstrip(")")), 0.05, rmse.stderr)

    def test_sizes_and_forced_renders_have_their_own_entries(self):
        pho = self.import_jpeg(800, 600)
        proxy = self.proxy_file(pho)
        before = self.keyed_files()
        args = {"photoId": pho, "proxyPath": proxy, "rotation": 0, "flipH": False,
                "flipV": False, "crop": None, "adjustments": {}, "forceRegen": False}
        small = self.bridge.call("generate_thumbnail_cached", dict(args, thumbSize=256),
                                 timeout=RENDER_TIMEOUT)
        large = self.bridge.call("generate_thumbnail_cached", dict(args, thumbSize=400),
                                 timeout=RENDER_TIMEOUT)
        self.assertNotEqual(len(small), len(large))
        self.assertEqual(len(self.keyed_files() - before), 2)
        again = self.bridge.call("generate_thumbnail_cached", dict(args, thumbSize=256),
                                 timeout=RENDER_TIMEOUT)
        self.assertEqual(again, small)
        self.assertEqual(len(self.keyed_files() - before), 2)

    def test_session_request_and_cancel(self):
        self.assertIsNone(self.bridge.call("generate_session_thumbnails_progressive",
                                           {"sessionId": "no-such-session"}))
        self.assertEqual(self.bridge.wait_event(
            "thumbnail-progress", pred=lambda p: p["sessionId"] == "no-such-session"),
            {"sessionId": "no-such-session", "completed": 0, "total": 0})
        self.assertEqual(self.bridge.wait_event(
            "thumbnail-generation-complete", pred=lambda p: p["sessionId"] == "no-such-session"),
            {"sessionId": "no-such-session", "count": 0})
        sid = self.bridge.call("session_create", {"params": {"patientId": self.pid,
                                                             "title": "Trois"}})
        photos = []
        for i in range(3):
            path = os.path.join(self.inbox, "session%d.jpg" % i)
            make_jpeg(path, 320 + 16 * i, 240)
            photos += self.bridge.call("ingest_import_files", {
                "paths": [path], "patientId": self.pid, "sessionId": sid}, timeout=120)
        ids = [p["id"] for p in photos]
        self.assertIsNone(self.bridge.call("generate_session_thumbnails_progressive",
                                           {"sessionId": sid}))
        self.assertEqual(self.bridge.wait_event("thumbnail-progress",
                                                pred=lambda p: p["sessionId"] == sid),
                         {"sessionId": sid, "completed": 0, "total": 3})
        for pho in ids:
            self.wait_generated(pho)
        self.assertIsNone(self.bridge.call("cancel_thumbnail_generation"))
        self.app.wait_log("[cancel_thumbnail_generation] Annulation de toutes les régens")

    def test_hostile_ids_and_paths_touch_nothing_outside(self):
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside, exist_ok=True)
        victim = os.path.join(outside, "victim.jpg")
        make_jpeg(victim, 64, 48)
        pho = self.import_jpeg(320, 240)
        proxy = self.photo(pho, "proxy_path")["proxy_path"]
        cache_before = sorted(os.listdir(self.cache))
        self.sql("INSERT INTO photos (id, session_id, proxy_path, width, height) VALUES "
                 "('../evil', ?, ?, 320, 240), ('a/b', ?, ?, 320, 240), "
                 "('up', ?, '../outside/victim.jpg', 64, 48), ('abs', ?, ?, 64, 48)",
                 (self.sid, proxy, self.sid, proxy, self.sid, self.sid, victim))
        for bad in ("../evil", "a/b", "up", "abs"):
            self.bridge.call("regenerate_photo_thumbnail", {"photoId": bad, "force": True})
        self.app.wait_log("[ThumbnailQueue] Échec régen abs: Chemin hors du catalogue", 60)
        self.app.wait_log("[ThumbnailQueue] Échec régen ../evil: Identifiant de photo invalide")
        self.assertEqual(sorted(os.listdir(outside)), ["victim.jpg"])
        self.assertEqual(sorted(os.listdir(self.cache)), cache_before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.cache), "evil_cached")))
        for bad in ("../evil", "a/b", "up", "abs"):
            self.assertEqual(self.generated(bad), [])

    def test_cache_stats_and_clear(self):
        stats = self.bridge.call("thumbnail_cache_stats")
        self.assertEqual(list(stats), ["totalFiles", "totalSizeBytes", "totalSizeMb"])
        files = [f for f in os.listdir(self.cache) if os.path.isfile(os.path.join(self.cache, f))]
        self.assertEqual(stats["totalFiles"], len(files))
        self.assertEqual(stats["totalSizeMb"], stats["totalSizeBytes"] / 1048576)


class CacheClearTest(GeometryCatalog):

    def test_clear_without_and_with_folder(self):
        cache = os.path.join(self.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
        shutil.rmtree(cache, ignore_errors=True)
        self.assertIsNone(self.bridge.call("thumbnail_cache_clear"))
        self.assertFalse(os.path.exists(cache))
        self.assertEqual(self.bridge.call("thumbnail_cache_stats"),
                         {"totalFiles": 0, "totalSizeBytes": 0, "totalSizeMb": 0.0})
        with open(os.path.join(cache, "a.jpg"), "wb") as f:
            f.write(b"x" * 1024)
        self.assertEqual(self.bridge.call("thumbnail_cache_stats")["totalFiles"], 1)
        self.assertIsNone(self.bridge.call("thumbnail_cache_clear"))
        self.assertEqual(os.listdir(cache), [])


if __name__ == "__main__":
    unittest.main()
