"""What export jobs write, through export_start of the real program: the EXIF block of the JPEG
(the original's own block edited in place, or one built from the stored record for a DNG),
read by exiftool and by exiv2; and a run without a Vulkan driver."""
import json
import os
import subprocess
import time

import numpy
from PIL import Image

import dng_fixtures
from test_export_jobs import exif_block
from zelvio_client import App, CatalogTestCase, catalog_sql, jpeg_size

NO_GPU = {"VK_ICD_FILENAMES": "/nonexistent/no_icd.json",
          "VK_DRIVER_FILES": "/nonexistent/no_icd.json"}


def exiftool_tags(path):
    out = subprocess.run(["exiftool", "-G1", "-a", "-s", "-n", "-json", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


def exiv2_tags(path):
    """exiv2's keys with their raw values (rationals as n/d)."""
    out = subprocess.run(["exiv2", "-q", "-pv", path], capture_output=True, text=True).stdout
    tags = {}
    for line in out.splitlines():
        # 0x0112 Image        Orientation                 Short       1  1
        parts = line.split(None, 5)
        if len(parts) == 6 and parts[0].startswith("0x"):
            tags["Exif.%s.%s" % (parts[1], parts[2])] = parts[5].strip()
    return tags


class ExportRun:
    """Photo rows whose proxies are real JPEGs, exported by a recipe and waited for, in one
    session of one patient, named by the class's `names` (surname, first name, title)."""

    @classmethod
    def set_up_catalog(cls):
        nom, prenom, title = cls.names
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": nom, "prenom": prenom}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid,
                                                                "title": title}})

    def put(self, pho, raw=None, exif=None, w=96, h=64, pixels=None):
        """`pixels`, an h × w × 3 array, in place of the gradient."""
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        proxy = os.path.join(self.catalog, base, "proxy", pho + ".jpg")
        os.makedirs(os.path.dirname(proxy), exist_ok=True)
        y, x = numpy.mgrid[0:h, 0:w]
        if pixels is None:
            pixels = numpy.stack([x * 255 // w, y * 255 // h, 0 * x + 90], -1)
        Image.fromarray(pixels.astype(numpy.uint8)).save(proxy, quality=90)
        catalog_sql(self.catalog, "INSERT INTO photos (id, session_id, proxy_path, raw_path, "
                    "original_filename, width, height, exif_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    (pho, self.sid, base + "/proxy/" + pho + ".jpg", raw, pho + ".jpg", w, h,
                     json.dumps(exif) if exif else None))
        return pho

    def export(self, photos, folder, more=None, **recipe):
        """`more`: keys of export_start's input besides the photos, recipe and folder."""
        recipe.setdefault("scaleMode", "fixed_width")
        recipe.setdefault("scaleValue", 48)
        rid = self.bridge.call("export_recipe_create",
                               {"input": dict(name="R-" + folder, **recipe)})["id"]
        ids = self.bridge.call("export_start", {"input": dict(
            more or {}, photoIds=photos, recipeIds=[rid],
            outputFolder=os.path.join(self.root, "out", folder))})
        deadline = time.time() + 120
        while time.time() < deadline:
            items = {i["id"]: i for i in self.bridge.call("export_queue_list")}
            if all(items.get(i, {}).get("status") in ("completed", "failed") for i in ids):
                return [items[i] for i in ids]
            time.sleep(0.05)
        raise AssertionError("export not finished: %r" % self.bridge.call("export_queue_list"))


class ExportExifTest(ExportRun, CatalogTestCase):

    names = ("Leroy", "Paul", "Contrôle")

    @classmethod
    def set_up_catalog(cls):
        super().set_up_catalog()
        cls.originals = os.path.join(cls.root, "originals")
        os.makedirs(cls.originals)

    def practice(self, name):
        config = self.bridge.call("get_pdf_export_config")
        config["cabinetName"] = name
        self.bridge.call("update_pdf_export_config", {"config": config})

    def original(self, name, **tags):
        """A camera JPEG as exiftool writes it (values numeric, as with -n)."""
        path = os.path.join(self.originals, name)
        Image.new("RGB", (320, 240), (180, 120, 90)).save(path, quality=90)
        tags = dict({"Make": "Canon", "Model": "EOS R6", "Orientation": 1,
                     "ExifImageWidth": 320, "ExifImageHeight": 240, "ColorSpace": 1,
                     "InteropIndex": "R98"}, **tags)
        subprocess.run(["exiftool", "-q", "-n", "-overwrite_original",
                        *("-%s=%s" % kv for kv in tags.items()), path], check=True)
        return path

    def test_original_blocks_are_edited_in_place(self):
        thumb = os.path.join(self.originals, "thumb-src.jpg")
        Image.new("RGB", (160, 120), (0, 200, 0)).save(thumb, quality=80)
        fixtures = {
            "gps": self.original("gps.jpg", GPSLatitude=48.85, GPSLatitudeRef="N",
                                 GPSLongitude=2.35, GPSLongitudeRef="E", GPSAltitude=35),
            "turned": self.original("turned.jpg", Orientation=6),
            "thumbnail": self.original("thumbnail.jpg"),
            "adobe": self.original("adobe.jpg", ColorSpace=65535, InteropIndex="R03"),
        }
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + thumb,
                        fixtures["thumbnail"]], check=True)
        # What each original carries that the export must not pass on.
        carried = {"gps": ("GPS:GPSLatitude", 48.85), "turned": ("IFD0:Orientation", 6),
                   "thumbnail": ("IFD1:ThumbnailLength", None),
                   "adobe": ("ExifIFD:ColorSpace", 65535)}
        for kind, (key, value) in carried.items():
            found = exiftool_tags(fixtures[kind])
            self.assertIn(key, found)
            if value is not None:
                self.assertEqual(found[key], value)
        photos = [self.put("x" + k, raw=path) for k, path in fixtures.items()]
        items = self.export(photos, "edited")
        for (kind, original), item in zip(fixtures.items(), items):
            with self.subTest(kind=kind):
                self.assertEqual(item["status"], "completed", item)
                out = item["outputPath"]
                w, h = jpeg_size(out)
                self.assertEqual(w, 48)
                tags = exiftool_tags(out)
                self.assertEqual([k for k in tags if k.startswith(("GPS:", "IFD1:"))], [])
                self.assertEqual(tags["IFD0:Orientation"], 1)
                self.assertEqual((tags["ExifIFD:ExifImageWidth"],
                                  tags["ExifIFD:ExifImageHeight"]), (w, h))
                self.assertEqual(tags["ExifIFD:ColorSpace"], 1)
                self.assertEqual(tags["InteropIFD:InteropIndex"], "R98")
                self.assertEqual(tags["IFD0:Make"], "Canon")
                ex = exiv2_tags(out)
                self.assertEqual([k for k in ex if k.startswith(("Exif.GPSInfo.",
                                                                 "Exif.Thumbnail."))], [])
                self.assertEqual(ex["Exif.Image.Orientation"], "1")
                self.assertEqual((ex["Exif.Photo.PixelXDimension"],
                                  ex["Exif.Photo.PixelYDimension"]), (str(w), str(h)))
                self.assertEqual(ex["Exif.Photo.ColorSpace"], "1")
                self.assertEqual(ex["Exif.Iop.InteroperabilityIndex"], "R98")
                with open(original, "rb") as a, open(out, "rb") as b:
                    self.assertEqual(len(exif_block(b.read())), len(exif_block(a.read())))

    def test_dng_photos_get_a_built_block_and_metadata_can_be_left_out(self):
        dng = os.path.join(self.originals, "shot.dng")
        rgb = numpy.full((64, 96, 3), 900, dtype=numpy.uint16)
        dng_fixtures.write_cfa_dng(dng, dng_fixtures.bayer_from_rgb(rgb), white=4095,
                                   matrix=dng_fixtures.SRGB_FROM_XYZ, neutral=(1, 1, 1))
        stored = {"orientation": 1, "make": "Nikon", "model": "Z 6", "exposureTime": 0.008,
                  "fNumber": 5.6, "focalLength": 100, "iso": 200}
        gps = self.original("nometa.jpg", GPSLatitude=48.85, GPSLatitudeRef="N",
                            Artist="Dr Leroy", Copyright="Old")
        self.practice("  Cabinet des Lilas  ")
        raw, plain = self.put("dng", raw=dng, exif=stored), self.put("nometa", raw=gps)
        built, _ = self.export([raw, plain], "built")
        self.practice("   ")
        blank = self.export([raw], "blank")[0]
        bare = self.export([raw, plain], "bare", includeMetadata=False)

        self.assertEqual(built["status"], "completed", built)
        ex = exiv2_tags(built["outputPath"])
        self.assertEqual((ex["Exif.Photo.ExposureTime"], ex["Exif.Photo.FNumber"],
                          ex["Exif.Photo.FocalLength"]), ("1/125", "5600/1000", "100000/1000"))
        self.assertEqual(ex["Exif.Image.Copyright"], "Cabinet des Lilas")
        self.assertEqual(ex["Exif.Image.Orientation"], "1")
        tags = exiftool_tags(built["outputPath"])
        self.assertEqual((tags["IFD0:Make"], tags["ExifIFD:ExposureTime"],
                          tags["ExifIFD:FNumber"], tags["ExifIFD:FocalLength"]),
                         ("Nikon", 0.008, 5.6, 100))
        self.assertEqual(tags["IFD0:Copyright"], "Cabinet des Lilas")
        self.assertNotIn("Exif.Image.Copyright", exiv2_tags(blank["outputPath"]))
        self.assertEqual(blank["status"], "completed", blank)
        for item in bare:
            with self.subTest(photo=item["photoId"]):
                self.assertEqual(item["status"], "completed", item)
                self.assertEqual(exiv2_tags(item["outputPath"]),
                                 {"Exif.Image.Orientation": "1"})


class ExportAnonymizedRegionsTest(ExportRun, CatalogTestCase):
    names = ("Petit", "Lou", "Masqué")

    def test_a_region_is_a_fraction_of_the_picture_exported_from_its_top_left(self):
        noise = numpy.random.default_rng(7).integers(0, 256, (128, 192, 3))
        mirrored = self.put("mirrored", w=192, h=128, pixels=noise)
        self.bridge.call("photo_add_edit", {"photoId": mirrored, "editType": "flip",
                                            "parameterValue": '{"flipH":true}'})
        region = {"x": 0, "y": 0, "w": 0.5, "h": 0.25}  # the top-left quarter of the width
        [item] = self.export([mirrored], "regions", more={"anonymize": [
            {"photoId": mirrored, "anonymize": True, "manualRegions": [region]}]},
            scaleValue=192)
        self.assertEqual(item["status"], "completed", item)
        with Image.open(item["outputPath"]) as im:
            out = numpy.asarray(im.convert("L"), dtype=float)
        self.assertEqual(out.shape, (128, 192))
        # Inside the region (away from its faded border) the noise is gone; the rest of the
        # picture, the region's mirror image on the right included, keeps it.
        spread = {"region": out[6:26, 10:86].std(), "right of it": out[6:26, 106:182].std(),
                  "below it": out[40:120, 10:86].std()}
        self.assertLess(spread["region"], 15, spread)
        self.assertGreater(spread["right of it"], 30, spread)
        self.assertGreater(spread["below it"], 30, spread)


class ExportWithoutVulkanTest(ExportRun, CatalogTestCase):
    app_env = NO_GPU
    names = ("Roux", "Ana", "Sans GPU")

    def test_only_edits_that_need_the_gpu_fail(self):
        plain, edited = self.put("plain"), self.put("edited")
        self.bridge.call("photo_add_edit", {"photoId": edited, "editType": "adjustment",
                                            "parameterPath": "exposure", "parameterValue": "1"})
        done, failed = self.export([plain, edited], "nogpu")
        self.assertEqual(done["status"], "completed", done)
        self.assertEqual(jpeg_size(done["outputPath"]), (48, 32))
        self.assertEqual((failed["status"], failed["errorMessage"]),
                         ("failed", "Impossible d'initialiser le GPU"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", "nogpu",
                                                     "edited.jpg.jpg")))


if __name__ == "__main__":
    import unittest
    unittest.main()
