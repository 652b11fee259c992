"""Shared pieces of the geometry end-to-end tests: a catalogue whose photos are imported from
real files, rows read with the sqlite3 program, images checked with ImageMagick and exiftool."""
import json
import os
import shutil
import subprocess
import tempfile

from zelvio_client import CatalogTestCase

CONVERT = "/usr/bin/convert"
IDENTIFY = "/usr/bin/identify"
SQLITE3 = "/usr/bin/sqlite3"


def make_jpeg(path, width, height, orientation=None, quality=92, extra=()):
    """A gradient picture with a bright block, so that turns and crops show in the pixels."""
    subprocess.run([CONVERT, "-size", "%dx%d" % (width, height), "gradient:navy-orange",
                    "-fill", "white", "-draw", "rectangle %d,%d %d,%d" % (
                        width // 10, height // 10, width // 3, height // 4),
                    "-quality", str(quality), *extra, path], check=True)
    if orientation is not None:
        subprocess.run(["exiftool", "-q", "-overwrite_original",
                        "-Orientation#=%d" % orientation, path], check=True)
    return path


def identify(path, fmt="%w %h"):
    return subprocess.run([IDENTIFY, "-format", fmt, path], check=True, capture_output=True,
                          text=True).stdout


def exif_tags(path, *tags, numeric=False):
    """exiftool's JSON for the tags, every group and duplicate kept."""
    out = subprocess.run(["exiftool", "-json", "-a", "-G1", *(["-n"] if numeric else []),
                          *["-" + t for t in tags], path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


class GeometryCatalog(CatalogTestCase):
    """A patient, a session, and proxies of at most `proxy_size` pixels."""

    proxy_size = 1600

    @classmethod
    def set_up_catalog(cls):
        config = cls.bridge.call("get_proxy_config")
        config.update(preset="custom", proxyMaxSize=cls.proxy_size, proxyQuality=90,
                      autoDetect=False)
        cls.bridge.call("update_proxy_config", {"config": config})
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Geo", "prenom": "Test"}})
        cls.sid = cls.bridge.call("session_create",
                                  {"params": {"patientId": cls.pid, "title": "Bilan"}})
        cls.inbox = tempfile.mkdtemp(prefix="zelvio-geometry-in-")
        cls.imported = 0

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if hasattr(cls, "inbox"):
            shutil.rmtree(cls.inbox, ignore_errors=True)

    @classmethod
    def import_files(cls, paths):
        photos = cls.bridge.call("ingest_import_files", {"paths": paths, "patientId": cls.pid,
                                                         "sessionId": cls.sid}, timeout=300)
        assert len(photos) == len(paths), photos
        return [p["id"] for p in photos]

    @classmethod
    def import_jpeg(cls, width, height, orientation=None, **kw):
        cls.imported += 1
        path = os.path.join(cls.inbox, "photo%03d.jpg" % cls.imported)
        # A mark of its own, so that no two imports have the same content.
        mark = ("-fill", "red", "-draw", "rectangle %d,%d %d,%d" % (
            cls.imported, height - 4, cls.imported + 1, height - 1))
        make_jpeg(path, width, height, orientation, extra=kw.pop("extra", ()) + mark, **kw)
        return cls.import_files([path])[0]

    def rows(self, statement):
        """Rows as the sqlite3 program reads them (JSON mode)."""
        out = subprocess.run([SQLITE3, "-json", os.path.join(self.catalog, "catalog.db"),
                              statement], check=True, capture_output=True, text=True).stdout
        return json.loads(out) if out.strip() else []

    def photo(self, pho, *columns):
        return self.rows("SELECT %s FROM photos WHERE id = '%s'" % (", ".join(columns), pho))[0]

    def history(self, pho):
        return [(r["sequence"], r["edit_type"]) for r in self.rows(
            "SELECT sequence, edit_type FROM photo_adjustments_history WHERE photo_id = '%s' "
            "ORDER BY sequence" % pho)]

    def path_of(self, stored):
        return stored if os.path.isabs(stored) else os.path.join(self.catalog, stored)

    def proxy_file(self, pho):
        return self.path_of(self.photo(pho, "proxy_path")["proxy_path"])
