"""GPU thumbnails through the real program: rendered, cached per size, and the page's own
edited thumbnail saved as the photo's current one; with no Vulkan driver, a cached thumbnail is
still answered."""
import os
import shutil
import subprocess
import tempfile
import unittest

from zelvio_client import App, CatalogTestCase, CommandError

CONVERT = "/usr/bin/convert"
IDENTIFY = "/usr/bin/identify"
NO_GPU = {"VK_ICD_FILENAMES": "/nonexistent/no_icd.json",
          "VK_DRIVER_FILES": "/nonexistent/no_icd.json"}


def make_proxy(path, w, h):
    subprocess.run([CONVERT, "-size", "%dx%d" % (w, h), "gradient:#204080-#e0c040",
                    "-quality", "92", path], check=True)


def size_of(data, root):
    path = os.path.join(root, "probe.jpg")
    with open(path, "wb") as f:
        f.write(bytes(data))
    return subprocess.run([IDENTIFY, "-format", "%w %h", path], check=True,
                          stdout=subprocess.PIPE).stdout.decode()


def thumb_args(proxy, size, **kw):
    args = {"photoId": "ph-1", "proxyPath": proxy, "rotation": 0, "flipH": False,
            "flipV": False, "adjustments": {"exposure": 0.5}, "thumbSize": size,
            "forceRegen": False}
    args.update(kw)
    return args


class GpuThumbnailsTest(CatalogTestCase):
    app_env = {"LP_NUM_THREADS": "4"}

    @classmethod
    def set_up_catalog(cls):
        cls.proxy = os.path.join(cls.root, "proxy.jpg")
        make_proxy(cls.proxy, 640, 480)
        cls.cache = os.path.join(cls.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")

    def cache_files(self):
        return sorted(os.listdir(self.cache)) if os.path.isdir(self.cache) else []

    def test_cached_per_size_and_rendered_every_time(self):
        first = self.call("generate_thumbnail_cached", thumb_args(self.proxy, 200))
        self.assertEqual(size_of(first, self.root), "200 150")
        files = self.cache_files()
        self.assertEqual(len(files), 1, files)
        # Same inputs: the stored bytes; crop null and absent are one key.
        self.assertEqual(self.call("generate_thumbnail_cached",
                                   thumb_args(self.proxy, 200, crop=None)), first)
        self.assertEqual(self.cache_files(), files)
        # Another size is another entry, never the first size's bytes.
        other = self.call("generate_thumbnail_cached", thumb_args(self.proxy, 120))
        self.assertEqual(size_of(other, self.root), "120 90")
        self.assertEqual(len(self.cache_files()), 2)
        # A crop is another key; forceRegen overwrites in place.
        cropped = self.call("generate_thumbnail_cached",
                            thumb_args(self.proxy, 200, crop={"x": 0, "y": 0, "width": 320,
                                                              "height": 480}))
        self.assertEqual(size_of(cropped, self.root), "133 200")
        self.assertEqual(len(self.cache_files()), 3)
        forced = self.call("generate_thumbnail_cached", thumb_args(self.proxy, 200, forceRegen=True))
        self.assertEqual(len(self.cache_files()), 3)
        self.assertEqual(size_of(forced, self.root), "200 150")
        # The uncached command neither reads nor writes the cache.
        direct = self.call("generate_thumbnail_from_proxy_gpu",
                           {k: v for k, v in thumb_args(self.proxy, 100).items()
                            if k not in ("photoId", "forceRegen")})
        self.assertEqual(size_of(direct, self.root), "100 75")
        self.assertEqual(len(self.cache_files()), 3)
        with self.assertRaises(CommandError) as e:
            self.call("generate_thumbnail_from_proxy_gpu",
                      {"proxyPath": self.proxy, "rotation": 0, "flipH": False, "flipV": False,
                       "adjustments": {}})
        self.assertIn("thumbSize", str(e.exception))

    def test_a_proxy_made_again_within_its_second_or_at_its_old_time_is_rendered_again(self):
        """The key holds the proxy's time to the nanosecond and its byte size: a proxy rewritten
        within the same second, or given back the same time with bytes of another length, is
        no cache hit."""
        proxy = os.path.join(self.root, "rewritten.jpg")
        second_ns = 1_700_000_000 * 10**9

        def remake(colour, w, h, ns, length=None):
            """A proxy of one colour, padded to `length` bytes by a comment segment."""
            tmp = proxy + ".new.jpg"
            subprocess.run([CONVERT, "-size", "%dx%d" % (w, h), "xc:" + colour, "-quality", "92",
                            tmp], check=True)
            if length:
                with open(tmp, "rb") as f:
                    data = f.read()
                n = length - len(data)
                self.assertGreaterEqual(n, 4)
                with open(tmp, "wb") as f:
                    f.write(data[:2] + b"\xff\xfe" + (n - 2).to_bytes(2, "big") + bytes(n - 4)
                            + data[2:])
            os.replace(tmp, proxy)
            os.utime(proxy, ns=(ns, ns))
            return os.path.getsize(proxy)

        args = thumb_args(proxy, 160, photoId="ph-rewritten")
        kept = set(self.cache_files())
        # The other tests count the cache's entries.
        self.addCleanup(lambda: [os.remove(os.path.join(self.cache, f))
                                 for f in set(self.cache_files()) - kept])
        size = remake("#c02020", 640, 480, second_ns + 1, length=4096)
        first = self.call("generate_thumbnail_cached", args)
        self.assertEqual(self.call("generate_thumbnail_cached", args), first)
        # Other pixels, the same length, later within the same second.
        self.assertEqual(remake("#20c020", 640, 480, second_ns + 2, length=4096), size)
        second = self.call("generate_thumbnail_cached", args)
        self.assertTrue(second != first, "the earlier proxy's thumbnail answered")
        # Other pixels and length, the very same time.
        self.assertNotEqual(remake("#2020c0", 320, 240, second_ns + 2), size)
        third = self.call("generate_thumbnail_cached", args)
        self.assertTrue(third != second, "the earlier proxy's thumbnail answered")
        self.assertEqual(size_of(third, self.root), "160 120")

    def test_save_edited_thumbnail(self):
        pid = self.call("patient_create", {"params": {"nom": "Vignette", "prenom": "T"}})
        sid = self.call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
        self.sql("INSERT INTO photos (id, session_id, width, height) VALUES (?, ?, 4, 3)",
                 ("ph-save", sid))
        first = self.call("save_edited_thumbnail", {"photoId": "ph-save",
                                                    "thumbnailBytes": [255, 216, 1, 2]})
        second = self.call("save_edited_thumbnail", {"photoId": "ph-save",
                                                     "thumbnailBytes": [255, 216, 3]})
        self.assertTrue(os.path.isabs(second))
        self.assertEqual(os.path.dirname(second), self.cache)
        mine = [f for f in self.cache_files() if f.startswith("ph-save_cached")]
        self.assertEqual(mine, [os.path.basename(second)])
        self.assertFalse(os.path.exists(first))
        with open(second, "rb") as f:
            self.assertEqual(f.read(), bytes([255, 216, 3]))
        stored = subprocess.run(["sqlite3", os.path.join(self.catalog, "catalog.db"),
                                 "SELECT cached_thumbnail_path FROM photos WHERE id='ph-save'"],
                                check=True, stdout=subprocess.PIPE).stdout.decode().strip()
        self.assertEqual(stored, os.path.basename(second))

        before = self.cache_files()
        for bad in ("../x", "a/b", ""):
            with self.assertRaises(CommandError) as e:
                self.call("save_edited_thumbnail", {"photoId": bad, "thumbnailBytes": [1]})
            self.assertEqual(str(e.exception), "Identifiant de photo invalide : " + bad)
        self.assertEqual(self.cache_files(), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.cache), "x_cached")))


class CachedThumbnailWithoutGpuTest(unittest.TestCase):
    def test_a_hit_is_answered_and_a_miss_fails(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-thumb-nogpu-")
        proxy = os.path.join(root, "proxy.jpg")
        make_proxy(proxy, 160, 120)
        try:
            with App(root=os.path.join(root, "app"), env={"LP_NUM_THREADS": "4"}) as app:
                cached = app.bridge.call("generate_thumbnail_cached", thumb_args(proxy, 80))
            with App(root=os.path.join(root, "app"), env=NO_GPU) as app:
                self.assertEqual(app.bridge.call("generate_thumbnail_cached",
                                                 thumb_args(proxy, 80)), cached)
                with self.assertRaises(CommandError) as e:
                    app.bridge.call("generate_thumbnail_cached", thumb_args(proxy, 81))
                self.assertEqual(str(e.exception), "Impossible d'initialiser le GPU")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
