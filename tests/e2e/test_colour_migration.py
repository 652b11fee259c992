"""Colour migration of proxies through the real program: an original marked Adobe RGB by
exiftool under a proxy stripped of its profile is listed and rebuilt in sRGB at its size."""
import os
import subprocess
import unittest

from geometry_fixtures import GeometryCatalog, exif_tags, identify, make_jpeg


class ColourMigrationTest(GeometryCatalog):

    def unmanaged(self, adobe=True, **kw):
        pho = self.import_jpeg(800, 600, **kw)
        raw = self.path_of(self.photo(pho, "raw_path")["raw_path"])
        if adobe:
            subprocess.run(["exiftool", "-q", "-overwrite_original", "-ColorSpace=Uncalibrated",
                            "-InteropIndex=R03", raw], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-icc_profile=",
                        self.proxy_file(pho)], check=True)
        return pho

    def listing(self, **args):
        return self.bridge.call("catalog_list_color_unmanaged_proxies", args, timeout=120)

    def migrate(self, pho):
        return self.bridge.call("photo_color_migrate", {"photoId": pho}, timeout=120)

    def test_listed_then_converted_with_the_srgb_profile(self):
        pho = self.unmanaged()
        managed = self.import_jpeg(800, 600)
        plain = self.unmanaged(adobe=False)
        listed = self.listing(sessionId=self.sid)
        self.assertIn(pho, listed)
        self.assertNotIn(managed, listed)
        self.assertNotIn(plain, listed)
        self.assertEqual(self.listing(sessionId=self.sid, limit=0), [])
        self.assertEqual(len(self.listing(sessionId=self.sid, limit=1)), 1)
        # A photo found managed is not examined again, even once its files change.
        managed_raw = self.path_of(self.photo(managed, "raw_path")["raw_path"])
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-ColorSpace=Uncalibrated",
                        "-InteropIndex=R03", managed_raw], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-icc_profile=",
                        self.proxy_file(managed)], check=True)
        self.assertNotIn(managed, self.listing(sessionId=self.sid))
        proxy = self.proxy_file(pho)
        thumb = self.path_of(self.photo(pho, "thumb_path")["thumb_path"])
        size, thumb_size = identify(proxy), identify(thumb)
        self.sql("UPDATE photos SET proxy_generation = NULL WHERE id = ?", (pho,))
        self.assertEqual(self.migrate(pho), "converted")
        self.assertEqual(identify(proxy), size)
        self.assertEqual(identify(thumb), thumb_size)
        self.assertIn("sRGB", exif_tags(proxy, "ICC_Profile:ProfileDescription")[
            "ICC_Profile:ProfileDescription"])
        self.assertEqual(self.photo(pho, "proxy_generation")["proxy_generation"], 2)
        event = self.bridge.wait_event("proxy-regenerated", pred=lambda p: p["photoId"] == pho)
        self.assertEqual(event, {"photoId": pho, "generation": 2, "reason": "color"})
        # The forced regeneration of its edited thumbnail follows.
        self.bridge.wait_event("thumbnail-generated", 300, pred=lambda p: p["photoId"] == pho)
        self.assertNotIn(pho, self.listing(sessionId=self.sid))
        self.assertEqual(self.migrate(plain), "noop")

    def test_skipped_statuses(self):
        baked = self.unmanaged()
        # A proxy whose size the original does not give back (a crop baked into its pixels).
        make_jpeg(self.proxy_file(baked), 500, 300)
        before = open(self.proxy_file(baked), "rb").read()
        self.assertEqual(self.migrate(baked), "skipped_dims")
        self.assertEqual(open(self.proxy_file(baked), "rb").read(), before)
        no_raw = self.unmanaged()
        self.sql("UPDATE photos SET raw_path = '' WHERE id = ?", (no_raw,))
        self.assertEqual(self.migrate(no_raw), "skipped_no_raw")
        no_proxy = self.unmanaged()
        os.remove(self.proxy_file(no_proxy))
        self.assertEqual(self.migrate(no_proxy), "skipped_no_proxy")


if __name__ == "__main__":
    unittest.main()
