"""Proxy upkeep through the real program: stored sizes, the oversize scan and the geometry
migration, on imported JPEGs; new proxies measured with identify, rows read with sqlite3."""
import json
import os
import subprocess
import unittest

from geometry_fixtures import GeometryCatalog, identify, make_jpeg
from zelvio_client import CommandError


class ProxySizesTest(GeometryCatalog):

    def test_sync_proxy_dims(self):
        pho = self.import_jpeg(320, 240)
        self.sql("UPDATE photos SET height = NULL WHERE id = ?", (pho,))
        sync = lambda w, h, p=pho: self.bridge.call("photo_sync_proxy_dims",
                                                    {"photoId": p, "width": w, "height": h})
        self.assertTrue(sync(320, 240))
        self.assertFalse(sync(320, 240))
        self.assertFalse(sync(0, 240))
        self.assertFalse(sync(320, 240, "unknown"))
        self.assertTrue(sync(300, 200))
        self.assertEqual(self.photo(pho, "width", "height"), {"width": 300, "height": 200})

    def test_oversize_scan(self):
        config = self.bridge.call("get_proxy_config")
        self.bridge.call("update_proxy_config", {"config": dict(config, proxyMaxSize=1920)})
        sizes = {"w1958": (1958, 1305), "w1959": (1959, 1306), "tall": (1306, 1959),
                 "legacy": (3000, 2000), "noraw": (3000, 2000), "trashed": (3000, 2000)}
        ids = {}
        for name, (w, h) in sizes.items():
            ids[name] = self.import_jpeg(64, 48)
            self.sql("UPDATE photos SET width = ?, height = ? WHERE id = ?", (w, h, ids[name]))
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id = ?", (ids["legacy"],))
        self.sql("UPDATE photos SET raw_path = '' WHERE id = ?", (ids["noraw"],))
        self.sql("UPDATE photos SET deleted_at = datetime('now') WHERE id = ?", (ids["trashed"],))
        listed = self.bridge.call("catalog_list_oversize_proxies", {"sessionId": self.sid})
        self.assertEqual(sorted(listed), sorted([ids["w1959"], ids["tall"]]))
        self.assertEqual(self.bridge.call("catalog_list_oversize_proxies", {"limit": 0}), [])
        self.assertEqual(len(self.bridge.call("catalog_list_oversize_proxies", {"limit": 1})), 1)
        self.bridge.call("update_proxy_config", {"config": config})


class GeometryMigrationTest(GeometryCatalog):
    proxy_size = 2000

    def migrate(self, pho, timeout=120):
        return self.bridge.call("photo_migrate_geometry", {"photoId": pho}, timeout=timeout)

    def drain_events(self):
        while not self.bridge.events.empty():
            self.bridge.events.get()

    def proxy_events(self, pho):
        return [(m["event"], m["payload"]) for m in self.bridge.all_events
                if m["event"].startswith("proxy-regenerat") and m["payload"]["photoId"] == pho]

    def test_legacy_photo_rebuilt_with_its_crop(self):
        pho = self.import_jpeg(4000, 3000)
        proxy = self.proxy_file(pho)
        # A legacy proxy with the crop baked into its pixels, and the crop as the history has it.
        make_jpeg(proxy, 1000, 800)
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked', width = 1000, height = 800, "
                 "cumulative_crop_x = 200, cumulative_crop_y = 100, cumulative_crop_width = 1000, "
                 "cumulative_crop_height = 800, cumulative_crop_rotation = 1.5, "
                 "baked_fine_rotation = 1.5, proxy_generation = 4 WHERE id = ?", (pho,))
        self.sql("INSERT INTO photo_adjustments_history (photo_id, parameter_path, parameter_value, "
                 "sequence, edit_type, edit_category) VALUES (?, 'crop', ?, 0, 'crop', "
                 "'destructive')", (pho, json.dumps({"x": 1, "y": 2, "width": 3, "height": 4,
                                                     "refWidth": 9})))
        answer = self.migrate(pho)
        w, h = map(int, identify(proxy).split())
        self.assertEqual((w, h), (2000, 1500))
        self.assertEqual(list(answer), ["status", "proxyGeneration", "width", "height",
                                        "geometryModel", "migratedCrop"])
        self.assertEqual(answer, {"status": "migrated", "proxyGeneration": 5, "width": w,
                                  "height": h, "geometryModel": "parametric",
                                  "migratedCrop": True})
        row = self.photo(pho, "geometry_model", "width", "height", "proxy_generation",
                         "baked_fine_rotation", "cumulative_crop_x", "cumulative_crop_y",
                         "cumulative_crop_width", "cumulative_crop_height")
        self.assertEqual(row, {"geometry_model": "parametric", "width": 2000, "height": 1500,
                               "proxy_generation": 5, "baked_fine_rotation": 0.0,
                               "cumulative_crop_x": 200.0, "cumulative_crop_y": 100.0,
                               "cumulative_crop_width": 1000.0, "cumulative_crop_height": 800.0})
        value = self.rows("SELECT parameter_value FROM photo_adjustments_history WHERE "
                          "photo_id = '%s'" % pho)[0]["parameter_value"]
        self.assertEqual(json.loads(value), {"x": 100.0, "y": 50.0, "width": 500.0,
                                             "height": 400.0, "rotationAngle": 1.5})
        self.bridge.wait_event("proxy-regenerated", pred=lambda p: p["photoId"] == pho)
        self.assertEqual(self.proxy_events(pho), [
            ("proxy-regenerating", {"photoId": pho}),
            ("proxy-regenerated", {"photoId": pho, "generation": 5, "reason": "migrate"})])
        # Now consistent: a second call has nothing to do.
        self.assertEqual(self.migrate(pho)["status"], "noop")

    def test_statuses_that_change_nothing(self):
        noop = self.import_jpeg(400, 300)
        no_dims = self.import_jpeg(400, 300)
        self.sql("UPDATE photos SET original_width = 400, original_height = 300 WHERE id = ?",
                 (noop,))
        self.sql("UPDATE photos SET original_width = NULL WHERE id = ?", (no_dims,))
        no_raw = self.import_jpeg(400, 300)
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked', raw_path = NULL WHERE id = ?",
                 (no_raw,))
        raw_missing = self.import_jpeg(400, 300)
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id = ?", (raw_missing,))
        os.remove(self.path_of(self.photo(raw_missing, "raw_path")["raw_path"]))
        for pho, status, model in ((noop, "noop", "parametric"),
                                   (no_dims, "skipped_no_dims", "parametric"),
                                   (no_raw, "skipped_no_raw", "legacy_baked"),
                                   (raw_missing, "skipped_raw_missing", "legacy_baked")):
            with self.subTest(status=status):
                before = self.rows("SELECT * FROM photos WHERE id = '%s'" % pho)
                answer = self.migrate(pho)
                self.assertEqual(answer["status"], status)
                self.assertEqual((answer["width"], answer["height"], answer["geometryModel"],
                                  answer["migratedCrop"]), (400, 300, model, False))
                self.assertEqual(self.rows("SELECT * FROM photos WHERE id = '%s'" % pho), before)
                self.assertEqual(self.proxy_events(pho), [])

    def test_missing_proxy_placed_in_the_session_folder(self):
        pho = self.import_jpeg(800, 600)
        old = self.proxy_file(pho)
        os.remove(old)
        self.sql("UPDATE photos SET proxy_path = NULL WHERE id = ?", (pho,))
        raw = self.photo(pho, "raw_path")["raw_path"]
        self.assertEqual(self.migrate(pho)["status"], "migrated")
        stem = os.path.splitext(os.path.basename(raw))[0]
        expected = "media/patients/%s/sessions/%s/proxy/%s.jpg" % (self.pid, self.sid, stem)
        self.assertEqual(self.photo(pho, "proxy_path")["proxy_path"], expected)
        self.assertEqual(identify(os.path.join(self.catalog, expected)), "800 600")

    def test_second_call_while_migrating(self):
        pho = self.import_jpeg(6000, 4500)
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id = ?", (pho,))
        first = self.bridge.send({"cmd": "photo_migrate_geometry", "args": {"photoId": pho}})
        second = self.bridge.send({"cmd": "photo_migrate_geometry", "args": {"photoId": pho}})
        answers = sorted((self.bridge.wait(c, 120)["ok"] for c in (first, second)),
                         key=lambda a: a["status"])
        self.assertEqual(answers[0], {"status": "already_running", "proxyGeneration": 0,
                                      "width": 0, "height": 0, "geometryModel": "",
                                      "migratedCrop": False})
        self.assertEqual(answers[1]["status"], "migrated")


if __name__ == "__main__":
    unittest.main()


class ProxyRepairTest(GeometryCatalog):

    def repair(self, pho):
        return self.bridge.call("photo_check_and_repair_proxy", {"photoId": pho}, timeout=120)

    def truncate(self, path):
        """The first 2000 bytes only, as `head -c` leaves them."""
        data = subprocess.run(["head", "-c", "2000", path], check=True,
                              capture_output=True).stdout
        with open(path, "wb") as f:
            f.write(data)

    def test_statuses(self):
        readable = self.import_jpeg(640, 480)
        repaired = self.import_jpeg(640, 480)
        self.truncate(self.proxy_file(repaired))
        self.sql("UPDATE photos SET proxy_generation = NULL WHERE id = ?", (repaired,))
        damaged = self.import_jpeg(640, 480)
        self.truncate(self.proxy_file(damaged))
        self.sql("UPDATE photos SET raw_path = NULL WHERE id = ?", (damaged,))
        missing = self.import_jpeg(640, 480)
        os.remove(self.proxy_file(missing))
        os.remove(self.path_of(self.photo(missing, "raw_path")["raw_path"]))

        digest = open(self.proxy_file(readable), "rb").read()
        self.assertEqual(self.repair(readable), {"status": "ok", "proxyGeneration": None})
        self.assertEqual(open(self.proxy_file(readable), "rb").read(), digest)

        self.assertEqual(self.repair(repaired), {"status": "repaired", "proxyGeneration": 2})
        self.assertEqual(identify(self.proxy_file(repaired)), "640 480")
        self.assertEqual(self.photo(repaired, "proxy_generation")["proxy_generation"], 2)
        self.app.wait_log("[photo_check_and_repair_proxy] Proxy illisible pour photo " + repaired)

        self.assertEqual(self.repair(damaged), {"status": "damaged", "proxyGeneration": None})
        self.assertEqual(self.repair(missing), {"status": "missing_both", "proxyGeneration": None})
        with self.assertRaises(CommandError) as e:
            self.repair("nobody")
        self.assertTrue(str(e.exception).startswith("Photo non trouvée: "), e.exception)

    def test_rows_pointing_outside_the_catalogue_touch_nothing(self):
        outside = os.path.join(self.root, "outside")
        os.makedirs(outside, exist_ok=True)
        victim = os.path.join(outside, "victim.jpg")
        make_jpeg(victim, 64, 48)
        before = open(victim, "rb").read()
        pho = self.import_jpeg(640, 480)
        # Legacy, so that the migration has a proxy to write.
        self.sql("UPDATE photos SET geometry_model = 'legacy_baked' WHERE id = ?", (pho,))
        for proxy_path in ("../outside/victim.jpg", victim):
            with self.subTest(proxy_path=proxy_path):
                self.sql("UPDATE photos SET proxy_path = ? WHERE id = ?", (proxy_path, pho))
                for cmd, args in (("photo_check_and_repair_proxy", {"photoId": pho}),
                                  ("photo_rotate_orientation",
                                   {"photoId": pho, "direction": "right"}),
                                  ("photo_migrate_geometry", {"photoId": pho})):
                    with self.assertRaises(CommandError, msg=cmd) as e:
                        self.bridge.call(cmd, args, timeout=120)
                    self.assertTrue(str(e.exception).startswith("Chemin hors du catalogue"),
                                    (cmd, str(e.exception)))
                self.assertEqual(open(victim, "rb").read(), before)
                self.assertEqual(os.listdir(outside), ["victim.jpg"])
