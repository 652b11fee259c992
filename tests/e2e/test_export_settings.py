"""The catalogue-wide export settings and the shared watermark image, through the real program;
sqlite3 reads the rows it wrote."""
import base64
import hashlib
import json
import os

from zelvio_client import App, CatalogTestCase


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class ExportSettingsTest(CatalogTestCase):
    def row(self, key):
        rows = self.sql("SELECT value, updated_at, sync_status FROM export_settings WHERE id = ?",
                        (key,))
        return rows[0] if rows else None

    def watermarks(self):
        return os.path.join(self.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "watermarks")

    def image(self, name, size):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 7) % 251 for i in range(size)))
        return path

    def test_values_are_canonical_and_unchanged_values_not_rewritten(self):
        self.assertIsNone(self.call("export_settings_set", {"key": "layout", "value": {"b": [1, 2.5], "a": "é"}}))
        self.assertEqual(self.row("layout")[0], '{"a":"é","b":[1,2.5]}')
        self.sql("UPDATE export_settings SET updated_at = '2001-01-01 00:00:00', sync_status = 'synced' "
                 "WHERE id = 'layout'")
        self.call("export_settings_set", {"key": "layout", "value": {"a": "é", "b": [1, 2.5]}})
        self.assertEqual(self.row("layout")[1:], ("2001-01-01 00:00:00", "synced"))
        self.call("export_settings_set", {"key": "layout", "value": None})
        value, updated, status = self.row("layout")
        self.assertEqual((value, status), ("null", "pending"))
        self.assertNotEqual(updated, "2001-01-01 00:00:00")
        self.assertEqual(self.error("export_settings_set", {"key": "watermark_image", "value": 1}),
                         "L'image du filigrane passe par export_settings_set_watermark_image")
        self.sql("INSERT OR REPLACE INTO export_settings (id, value) VALUES ('broken', '{nope')")
        got = self.call("export_settings_get")
        self.assertNotIn("broken", got)
        self.assertIsNone(got["layout"])

    def test_watermark_image_is_shared_through_the_catalogue(self):
        self.assertEqual(self.error("export_settings_set_watermark_image",
                                    {"path": self.image("big.png", 4194305)}),
                         "Image du filigrane trop lourde pour être partagée (4 Mo au plus)")
        path = self.image("Logo.JPEG", 4194304)
        data = read_bytes(path)
        digest = hashlib.sha256(data).hexdigest()
        stored = self.call("export_settings_set_watermark_image", {"path": path})
        self.assertEqual(stored, os.path.join(self.watermarks(), digest + ".jpeg"))
        self.assertEqual(read_bytes(stored), data)
        value = json.loads(self.row("watermark_image")[0])
        self.assertEqual(list(value), ["data", "ext", "name", "sha256"])
        self.assertEqual((value["ext"], value["name"], value["sha256"]), ("jpeg", "Logo.JPEG", digest))
        self.assertEqual(base64.b64decode(value["data"]), data)
        self.assertEqual(self.call("export_settings_get")["watermark_image"],
                         {"ext": "jpeg", "name": "Logo.JPEG", "sha256": digest})
        # A row from another workstation: the file is written on first request, then reused.
        os.remove(stored)
        self.assertEqual(self.call("export_settings_watermark_image_path"), stored)
        self.assertEqual(read_bytes(stored), data)
        mtime = os.stat(stored).st_mtime_ns
        self.assertEqual(self.call("export_settings_watermark_image_path"), stored)
        self.assertEqual(os.stat(stored).st_mtime_ns, mtime)

    def test_planted_rows(self):
        payload = b"not the digested image"
        good = hashlib.sha256(payload).hexdigest()
        cases = [
            # value, answer (None: null; str: error), file written
            ({"data": base64.b64encode(payload).decode(), "ext": "tiff2000", "sha256": "0" * 64},
             "Image du filigrane illisible : empreinte différente", None),
            ({"data": base64.b64encode(payload).decode(), "ext": "..", "sha256": good[:32] + "-" + good[32:]},
             "file", good + ".png"),
            ({"data": "QUJD", "sha256": "--"}, None, None),
            ({"sha256": good}, None, None),
        ]
        for value, want, name in cases:
            with self.subTest(value=value):
                for f in os.listdir(self.watermarks()) if os.path.isdir(self.watermarks()) else []:
                    os.remove(os.path.join(self.watermarks(), f))
                self.sql("INSERT OR REPLACE INTO export_settings (id, value) VALUES ('watermark_image', ?)",
                         (json.dumps(value),))
                if isinstance(want, str) and want != "file":
                    self.assertEqual(self.error("export_settings_watermark_image_path"), want)
                else:
                    got = self.call("export_settings_watermark_image_path")
                    self.assertEqual(got, None if want is None else os.path.join(self.watermarks(), name))
                files = os.listdir(self.watermarks()) if os.path.isdir(self.watermarks()) else []
                self.assertEqual(files, [name] if name else [])
        self.sql("INSERT OR REPLACE INTO export_settings (id, value) VALUES ('watermark_image', 'x{')")
        self.assertIsNone(self.call("export_settings_watermark_image_path"))

    def test_without_catalogue_the_file_is_written_first(self):
        path = self.image("mark", 10)
        with App() as other:
            with self.assertRaises(Exception) as e:
                other.bridge.call("export_settings_set_watermark_image", {"path": path})
            self.assertEqual(str(e.exception), "Catalogue non ouvert")
            folder = os.path.join(other.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "watermarks")
            digest = hashlib.sha256(read_bytes(path)).hexdigest()
            self.assertEqual(os.listdir(folder), [digest + ".png"])
