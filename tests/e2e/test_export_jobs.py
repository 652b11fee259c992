"""Export jobs through the real program: export_start queues one item per photo and recipe, its
run renders them through the export processor (or copies originals) and reports each item by
its events; exiftool and exiv2 read what was written."""
import io
import json
import os
import socket
import struct
import subprocess
import sys
import time

from PIL import Image

from zelvio_client import CatalogTestCase, jpeg_size


def jpeg_bytes(w, h, colour):
    buf = io.BytesIO()
    Image.new("RGB", (w, h), colour).save(buf, "JPEG", quality=90)
    return buf.getvalue()


def instant(text):
    """An RFC 3339 time as (seconds, nanoseconds), whatever the digits of its fraction."""
    head, _, frac = text.rstrip("Z").partition(".")
    return (time.mktime(time.strptime(head, "%Y-%m-%dT%H:%M:%S")), int((frac + "000000000")[:9]))


def tiff_gps_range(block):
    """(start, end) of the GPS directory with its data inside a TIFF block, or None."""
    end = "<" if block[:2] == b"II" else ">"
    u16 = lambda o: struct.unpack(end + "H", block[o:o + 2])[0]
    u32 = lambda o: struct.unpack(end + "I", block[o:o + 4])[0]
    ifd0 = u32(4)
    gps = None
    for i in range(u16(ifd0)):
        e = ifd0 + 2 + 12 * i
        if u16(e) == 0x8825:
            gps = u32(e + 8)
    if gps is None:
        return None
    count = u16(gps)
    stop = gps + 2 + 12 * count + 4
    sizes = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 9: 4, 10: 8}
    for i in range(count):
        e = gps + 2 + 12 * i
        n = sizes.get(u16(e + 2), 1) * u32(e + 4)
        if n > 4:
            stop = max(stop, u32(e + 8) + n)
    return gps, stop


# A page client sending read commands one after another, each as soon as the last is answered
# (argv: socket, session id), in a process of its own so that the clients do not take turns.
READER = r"""
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
lines = s.makefile("rb")
calls = [("photo_list_by_session", {"sessionId": sys.argv[2]}), ("catalog_get_stats", {}),
         ("gallery_search", {"params": {"limit": 50}}), ("patient_list", {})]
n = 0
while True:
    n += 1
    cmd, args = calls[n % len(calls)]
    s.sendall(json.dumps({"id": n, "cmd": cmd, "args": args}).encode() + b"\n")
    while not lines.readline().startswith(b'{"id":%d,' % n):
        pass
"""


def exif_block(jpeg):
    i = 2
    while i < len(jpeg):
        marker, length = jpeg[i + 1], struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if marker == 0xE1 and jpeg[i + 4:i + 10] == b"Exif\0\0":
            return jpeg[i + 10:i + 2 + length]
        i += 2 + length
    return None


class ExportJobsTest(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.pid = cls.bridge.call("patient_create", {"params": {"nom": "Martin", "prenom": "Anne"}})
        cls.sid = cls.bridge.call("session_create", {"params": {"patientId": cls.pid,
                                                                "title": "Bilan"}})

    def photo(self, pho, name=None, raw=None, w=96, h=64, colour=(200, 80, 40)):
        base = "media/patients/%s/sessions/%s" % (self.pid, self.sid)
        proxy = os.path.join(self.catalog, base, "proxy", pho + ".jpg")
        os.makedirs(os.path.dirname(proxy), exist_ok=True)
        with open(proxy, "wb") as f:
            f.write(jpeg_bytes(w, h, colour))
        self.sql("INSERT INTO photos (id, session_id, proxy_path, raw_path, original_filename, "
                 "width, height) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 (pho, self.sid, base + "/proxy/" + pho + ".jpg", raw, name or pho + ".jpg", w, h))
        return pho

    def recipe(self, name, **fields):
        return self.call("export_recipe_create", {"input": dict(name=name, **fields)})["id"]

    def out(self, name):
        return os.path.join(self.root, "out", name)

    def start(self, **job):
        job.setdefault("photoIds", [])
        return self.call("export_start", {"input": job})

    def wait_done(self, ids, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            items = {i["id"]: i for i in self.call("export_queue_list") if i["id"] in ids}
            if len(items) == len(ids) and all(i["status"] in ("completed", "failed")
                                               for i in items.values()):
                return [items[i] for i in ids]
            time.sleep(0.05)
        raise AssertionError("export not finished: %r" % self.call("export_queue_list"))

    def events_of(self, item_id):
        return [(e["event"], e["payload"]) for e in list(self.bridge.all_events)
                if e["event"] in ("export_status", "export_progress")
                and e["payload"]["queueItemId"] == item_id]

    def test_photos_times_recipes_with_numbering_and_events(self):
        photos = [self.photo(p) for p in ("ja", "jb", "jc")]
        recipes = [self.recipe("R%d" % i, scaleMode="fixed_width", scaleValue=32 + i)
                   for i in range(3)]
        order = [r for (r,) in self.sql("SELECT id FROM export_recipes WHERE id IN (?, ?, ?)",
                                        tuple(recipes))]
        folder = self.out("numbered")
        ids = self.start(photoIds=photos + ["unknown", "ja"], recipeIds=recipes + ["nope"],
                         outputFolder=folder, numbering=True)
        self.assertEqual(len(ids), 9)
        items = self.wait_done(ids)
        self.assertEqual([(i["photoId"], i["recipeId"]) for i in items],
                         [(p, r) for p in photos for r in order])
        names = sorted(os.listdir(folder))
        self.assertEqual([n[:5] for n in names], ["%02d - " % k for k in range(1, 10)])
        for k, item in enumerate(items, 1):
            self.assertEqual(item["status"], "completed", item)
            self.assertEqual(item["progress"], 100)
            self.assertEqual(os.path.basename(item["outputPath"]),
                             "%02d - %s.jpg.jpg" % (k, item["photoId"]))
            width = 32 + recipes.index(item["recipeId"])
            self.assertEqual(jpeg_size(item["outputPath"])[0], width)
            events = self.events_of(item["id"])
            kinds = [(e, p.get("status")) for e, p in events]
            self.assertEqual(kinds[0], ("export_status", "processing"))
            self.assertEqual(kinds[-1], ("export_status", "completed"))
            self.assertTrue(all(e == "export_progress" for e, _ in kinds[1:-1]))
            self.assertEqual([p["progress"] for e, p in events if e == "export_progress"],
                             [2, 30, 40, 50, 60, 70, 75, 85, 90, 100])
            self.assertEqual(events[-1][1], {"queueItemId": item["id"], "status": "completed",
                                             "errorMessage": None,
                                             "outputPath": item["outputPath"]})
        out = self.app.stdout()
        self.assertIn("[ExportQueue] Lancement export: 9 items, dossier: " + folder, out)
        self.assertIn("[ExportQueue] Démarrage du traitement de 9 items", out)
        self.assertIn("[ExportQueue] Traitement terminé (9 items)", out)
        total = self.call("export_queue_stats")["total"]
        self.assertEqual(self.call("export_queue_clear"), total)
        self.assertEqual(self.call("export_queue_list"), [])

    def test_missing_scenario_view_is_exported_as_a_placeholder(self):
        self.sql("INSERT INTO shooting_scenarios (id, name) VALUES ('sc', 'Ortho')")
        self.sql("INSERT INTO shooting_scenario_steps (id, scenario_id, name) "
                 "VALUES ('st1', 'sc', 'Vue frontale')")
        folder = self.out("slots")
        ids = self.start(photoIds=["missing:%s:st1" % self.sid, "missing:%s" % self.sid,
                                   "missing:%s:nostep" % self.sid],
                         settings={"name": " Planche "}, outputFolder=folder)
        items = self.wait_done(ids)
        self.assertEqual([i["photoName"] for i in items],
                         ["Vue manquante - Vue frontale.jpg", "Vue manquante - Vue manquante.jpg"])
        first = items[0]
        self.assertEqual((first["photoLabel"], first["rawPath"], first["recipeId"],
                          first["recipeName"]), ("Vue frontale", None, "settings", "Planche"))
        self.assertEqual(os.path.basename(first["outputPath"]), "Vue manquante - Vue frontale.jpg.jpg")
        self.assertEqual(jpeg_size(first["outputPath"]), (1600, 1067))
        self.assertTrue(first["photoPath"].endswith("/zelvio-scenario/st1_1600.jpg"))

    def test_original_copies_lose_the_gps_position(self):
        originals = os.path.join(self.root, "originals")
        os.makedirs(originals, exist_ok=True)
        gps = os.path.join(originals, "gps.JPG")
        with open(gps, "wb") as f:
            f.write(jpeg_bytes(64, 48, (10, 120, 200)))
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Canon",
                        "-GPSLatitude=48.8566", "-GPSLatitudeRef=N", "-GPSLongitude=2.3522",
                        "-GPSLongitudeRef=E", "-GPSAltitude=35", gps], check=True)
        png = os.path.join(originals, "src.png")
        Image.new("RGB", (64, 48), (1, 2, 3)).save(png)
        heic = os.path.join(originals, "shot.heic")
        subprocess.run(["heif-enc", "-q", "50", "-o", heic, png], check=True,
                       stdout=subprocess.DEVNULL)
        self.photo("og", "gps.JPG", raw=gps)
        self.photo("oh", "shot.heic", raw=heic)
        folder = self.out("originals")
        ids = self.start(photoIds=["og", "oh"], recipeIds=["recipe_original"], outputFolder=folder)
        copied_jpeg, copied_heic = [i["outputPath"] for i in self.wait_done(ids)]
        self.assertEqual(os.path.basename(copied_jpeg), "gps.JPG.JPG")
        with open(heic, "rb") as a, open(copied_heic, "rb") as b:
            self.assertEqual(a.read(), b.read())

        tags = subprocess.run(["exiftool", "-s", "-G1", "-gps:all", copied_jpeg],
                              capture_output=True, text=True, check=True).stdout
        self.assertEqual(tags.strip(), "")
        self.assertIn("Canon", subprocess.run(["exiftool", "-Make", copied_jpeg],
                                              capture_output=True, text=True).stdout)
        keys = subprocess.run(["exiv2", "-pa", copied_jpeg], capture_output=True, text=True).stdout
        self.assertNotIn("Exif.GPSInfo", keys)
        with open(gps, "rb") as f:
            before = exif_block(f.read())
        with open(copied_jpeg, "rb") as f:
            after = exif_block(f.read())
        self.assertEqual(len(before), len(after))
        start, stop = tiff_gps_range(before)
        self.assertTrue(any(before[start:stop]))
        self.assertEqual(after[start:stop], bytes(stop - start))
        self.assertIn("[ExportProcessor] Original copié : " + gps, self.app.stdout())

    def test_hostile_names_stay_inside_the_folder(self):
        self.photo("hx", name="../x")
        self.photo("hy", name="a/b")
        recipe = self.recipe("../r")
        base = self.out("hostile")
        template = os.path.join(base, "{{recipe}}", "{{patient_name}}")
        ids = self.start(photoIds=["hx", "hy"], recipeIds=[recipe], outputFolder=template)
        items = self.wait_done(ids)
        self.assertEqual([i["status"] for i in items], ["completed", "completed"])
        inside = os.path.join(base, ".._r", "Anne Martin")
        self.assertEqual(sorted(os.listdir(inside)), [".._x.jpg", "a_b.jpg"])
        for item in items:
            self.assertEqual(os.path.dirname(item["outputPath"]), inside)
        written = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files
                   if f in ("x.jpg", "b.jpg", ".._x.jpg", "a_b.jpg")]
        self.assertEqual(sorted(written), [os.path.join(inside, ".._x.jpg"),
                                           os.path.join(inside, "a_b.jpg")])

    def test_overlapping_requests_keep_their_settings_and_retry_renders_a_failed_item(self):
        a = [self.photo("oa%d" % i) for i in range(4)]
        b = [self.photo("ob%d" % i) for i in range(4)]
        fa, fb = self.out("req-a"), self.out("req-b")
        ids_a = self.start(photoIds=a, settings={"name": "A"}, outputFolder=fa,
                           namingTemplate="A-{{counter}}")
        ids_b = self.start(photoIds=b, settings={"name": "B"}, outputFolder=fb,
                           namingTemplate="B-{{counter}}", existingFiles="add_suffix")
        done = self.wait_done(ids_a + ids_b)
        self.assertTrue(all(i["status"] == "completed" for i in done))
        self.assertEqual(sorted(os.listdir(fa)), ["A-%03d.jpg" % k for k in range(1, 5)])
        self.assertEqual(sorted(os.listdir(fb)), ["B-%03d.jpg" % k for k in range(1, 5)])

        # "skip" keeps the existing file; "add_suffix" gives the next free name.
        def content(path):
            with open(path, "rb") as f:
                return f.read()
        before = content(os.path.join(fa, "A-001.jpg"))
        skip = self.wait_done(self.start(photoIds=[a[0]], settings={}, outputFolder=fa,
                                         namingTemplate="A-{{counter}}", existingFiles="skip"))[0]
        self.assertEqual((skip["status"], skip["outputPath"]),
                         ("completed", os.path.join(fa, "A-001.jpg")))
        self.assertEqual(content(os.path.join(fa, "A-001.jpg")), before)
        suffixed = self.wait_done(self.start(photoIds=[a[0]], settings={}, outputFolder=fa,
                                             namingTemplate="A-{{counter}}",
                                             existingFiles="add_suffix"))[0]
        self.assertEqual(suffixed["outputPath"], os.path.join(fa, "A-001 (1).jpg"))

        # A folder that cannot be made fails the item; retry renders it once it can.
        blocker = self.out("blocked")
        with open(blocker, "wb") as f:
            f.write(b"not a folder")
        target = os.path.join(blocker, "sub")
        failed = self.wait_done(self.start(photoIds=[a[1]], settings={}, outputFolder=target))[0]
        self.assertEqual(failed["status"], "failed")
        self.assertTrue(failed["errorMessage"].startswith(
            "Impossible de créer le dossier '%s': " % target), failed["errorMessage"])
        os.remove(blocker)
        self.assertTrue(self.call("export_queue_retry", {"itemId": failed["id"]}))
        again = self.wait_done([failed["id"]])[0]
        self.assertEqual(again["status"], "completed", again)
        self.assertEqual(os.listdir(target), ["oa1.jpg.jpg"])

    def test_export_start_is_answered_while_four_clients_read_back_to_back(self):
        # Their commands log, and every log line goes to every client as an event. A client that
        # reads only at its own calls (export_start every 2 s here) finds its answer behind what
        # came meanwhile: that must go out at the socket's pace, and be bounded, for the answer
        # to come at once.
        photos = [self.photo("fr%d" % i) for i in range(20)]
        quiet = socket.socket(socket.AF_UNIX)
        quiet.connect(self.app.socket_path)
        lines = quiet.makefile("rb")
        readers = [subprocess.Popen([sys.executable, "-c", READER, self.app.socket_path, self.sid])
                   for _ in range(4)]
        try:
            waits, ids = [], []
            for k in range(5):
                time.sleep(2.0)
                start = time.perf_counter()
                quiet.sendall(json.dumps({"id": k, "cmd": "export_start", "args": {"input": {
                    "photoIds": photos, "settings": {},
                    "outputFolder": self.out("fair%d" % k)}}}).encode() + b"\n")
                while not (line := lines.readline()).startswith(b'{"id":%d,' % k):
                    self.assertTrue(line)
                waits.append(time.perf_counter() - start)
                ids += json.loads(line)["ok"]
            self.assertTrue(all(p.poll() is None for p in readers))
        finally:
            for p in readers:
                p.kill()
                p.wait()
            quiet.close()
        self.assertLess(max(waits), 2.0, waits)
        self.assertEqual({i["status"] for i in self.wait_done(ids)}, {"completed"})

    def test_runs_render_one_after_another_in_the_order_they_were_started(self):
        # Started faster than they render, runs wait as lists instead of rendering together.
        photos = [self.photo("seq%d" % i, w=1600, h=1200) for i in range(6)]
        runs = [self.start(photoIds=photos, settings={}, outputFolder=self.out("seq%d" % k))
                for k in range(3)]
        done = [self.wait_done(ids) for ids in runs]
        for run in done:
            self.assertEqual({i["status"] for i in run}, {"completed"})
        for earlier, later in zip(done, done[1:]):
            self.assertLessEqual(max(instant(i["completedAt"]) for i in earlier),
                                 min(instant(i["startedAt"]) for i in later))

if __name__ == "__main__":
    import unittest
    unittest.main()
