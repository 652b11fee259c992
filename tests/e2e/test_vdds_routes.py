"""The media list and export routes of the loopback bridge on a fixture catalogue, through the
real program: thumbnails in their box, order and comments, the date filter, the event, and the
edited exports with their delivery records."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from loopback_client import read_bridge_info, request
from zelvio_client import CatalogTestCase, catalog_sql, put_photo


def mmoid(photo_id):
    return "ZELVIO" + photo_id.encode().hex().upper()


class Routes(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.info = read_bridge_info(cls.app)
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Route", "prenom": "R"}})
        catalog_sql(cls.catalog, "UPDATE patients SET external_system = 'vdds', "
                    "external_id = '123' WHERE id = ?", (cls.pid,))
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid,
                                                                  "title": "Bilan"}})
        base = os.path.join(cls.catalog, "media/patients/%s/sessions/%s" % (cls.pid, cls.sid))
        cls.photos = {}
        for name, captured, created in (("old", "2023-12-31 10:00:00", "2023-12-31 10:00:00"),
                                        ("late", "2023-12-31 11:00:00", "2024-01-02 09:00:00"),
                                        ("new", "2024-03-05T14:07:33", "2024-03-05 14:10:00"),
                                        ("profile", "2024-03-06 08:00:00", "2024-03-06 08:00:00")):
            pho = "photo-" + name
            put_photo(cls.catalog, cls.pid, cls.sid, pho, captured_at_exif=captured,
                      created_at=created, original_filename=name + ".jpg")
            for sub in ("proxy", "raw"):
                path = os.path.join(base, sub, pho + ".jpg")
                Image.new("RGB", (640, 480), (40, 120, 200)).save(path, quality=80)
                subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.85",
                                "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E",
                                path], check=True)
            cls.photos[name] = pho
        catalog_sql(cls.catalog, "UPDATE patients SET profil_source_photo_id = ? WHERE id = ?",
                    (cls.photos["profile"], cls.pid))
        put_photo(cls.catalog, cls.pid, cls.sid, "photo-trashed", deleted_at="2024-01-01 00:00:00")

    def media(self, query):
        status, h, data = request(self.info, "GET", "/vdds/media?" + query)
        self.assertEqual(status, 200, data)
        self.assertEqual(h["content-type"], "application/json")
        return json.loads(data)

    def test_media_list_with_thumbnails_in_their_box(self):
        folder = tempfile.mkdtemp(prefix="zv-thumbs-")
        self.addCleanup(shutil.rmtree, folder, True)
        out = self.media("system=%20VDDS%20&patid=%20123%20&thumbs=true&maxw=8&dir=" + folder)
        self.assertTrue(out["found"])
        self.assertEqual(out["patientId"], self.pid)
        self.assertEqual((out["sessionId"], out["missingSlots"], out["warnings"]), (None, [], []))
        ids = [i["photoId"] for i in out["items"]]
        self.assertEqual(ids, [self.photos[n] for n in ("profile", "old", "late", "new")])
        first = out["items"][0]
        self.assertEqual(list(first), ["mmoid", "photoId", "date", "time", "thumbnail",
                                       "sessionTitle", "stepName", "stepPosition", "comment",
                                       "placeholder"])
        self.assertEqual(first["comment"], "Photo de profil")
        new = out["items"][3]
        self.assertEqual((new["mmoid"], new["date"], new["time"], new["comment"]),
                         (mmoid(self.photos["new"]), "20240305", "14:07", "Bilan"))
        for item in out["items"]:
            self.assertEqual(item["thumbnail"], os.path.join(folder, item["mmoid"] + ".jpg"))
            with Image.open(item["thumbnail"]) as im:
                self.assertEqual(im.format, "JPEG")
                self.assertEqual(im.size, (16, 12))

    def test_media_since_filter_and_event(self):
        out = self.media("system=vdds&patid=123&since=20240101")
        self.assertEqual([i["photoId"] for i in out["items"]],
                         [self.photos[n] for n in ("profile", "late", "new")])
        self.assertTrue(all(i["thumbnail"] is None for i in out["items"]))
        event = self.bridge.wait_event("vdds:media_served", timeout=60,
                                       pred=lambda p: p["count"] == 3)
        self.assertEqual(event, {"patientId": self.pid, "sessionId": None, "count": 3,
                                 "missingSlots": [], "system": "vdds"})
        self.app.wait_log("depuis=20240101 (1 écartée(s) par la date)", timeout=60)
        for since in ("2024-01-01", "2024010"):
            self.assertEqual(len(self.media("system=vdds&patid=123&since=" + since)["items"]), 4)

    def test_media_unknown_patient(self):
        self.assertEqual(self.media("system=vdds&patid=999"),
                         {"found": False, "patientId": None, "sessionId": None, "items": [],
                          "missingSlots": [], "warnings": []})

    def test_export_writes_edited_jpegs_and_records_imports(self):
        folder = os.path.join(tempfile.mkdtemp(prefix="zv-export-"), "sub")
        self.addCleanup(shutil.rmtree, os.path.dirname(folder), True)
        good = mmoid(self.photos["new"])
        lower = "ZELVIO" + self.photos["new"].encode().hex()
        asked = [good, lower, "zelvio" + good[6:], good + "A", "ZELVIOFF", "ZELVIO",
                 mmoid("photo-trashed"), mmoid("nope")]
        status, _, data = request(self.info, "POST", "/vdds/export",
                                  {"mmoids": asked, "dir": folder, "pvs": "Praxis"})
        self.assertEqual(status, 200, data)
        self.assertTrue(data.startswith(b'{"paths":{'), data)
        out = json.loads(data)
        self.assertEqual(sorted(out["paths"]), sorted([good, lower]))
        self.assertEqual(list(out["errors"]), sorted(out["errors"]))
        self.assertEqual(out["errors"], {
            "zelvio" + good[6:]: "identifiant d'image inconnu",
            good + "A": "identifiant d'image inconnu",
            "ZELVIOFF": "identifiant d'image inconnu",
            "ZELVIO": "image introuvable dans le catalogue",
            mmoid("photo-trashed"): "image introuvable dans le catalogue",
            mmoid("nope"): "image introuvable dans le catalogue"})
        for key, path in out["paths"].items():
            self.assertEqual(path, os.path.join(folder, key + ".jpg"))
            quality = subprocess.run(["identify", "-format", "%Q", path], capture_output=True,
                                     text=True, check=True).stdout
            self.assertEqual(quality, "92")
            gps = subprocess.run(["exiftool", "-s", "-GPS:all", path], capture_output=True,
                                 text=True, check=True).stdout.strip()
            self.assertEqual(gps, "")
        sent = self.sql("SELECT pvs_sent FROM photos WHERE id = ?", (self.photos["new"],))[0][0]
        entry = json.loads(sent)["praxis"]
        self.assertEqual((entry["section"], entry["mode"], entry["patid"]), ("Praxis", "import", "123"))
        self.assertRegex(entry["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        status, _, data = request(self.info, "POST", "/vdds/export", {"mmoids": [], "dir": folder})
        self.assertEqual((status, data), (200, b'{"paths":{},"errors":{}}'))


if __name__ == "__main__":
    unittest.main()
