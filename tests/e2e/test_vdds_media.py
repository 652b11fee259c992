"""Levels 3 (media list) and 4 (image export) through the real bridge program against a stand-in
of the application's loopback bridge: the query it sends, the exact answer it writes back, and
the refusals that never reach the application."""
import json
import os
import re
import unittest
import urllib.parse

from vdds_fixtures import Bridge
from vdds_standin import StandIn

CRLF = "\r\n"


def ini(*lines):
    return CRLF.join(lines) + CRLF


def pct(text):
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02X" % b
                   for b in text.encode("utf-8"))


class Media(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()
        self.s = StandIn(self.b.data)
        self.s.publish()

    def tearDown(self):
        self.s.close()
        self.b.close()

    def call(self, content, name="x.ini"):
        path = self.b.write(name, content)
        rc, err = self.b.run(path)
        self.assertEqual(rc, 0, err)
        return self.b.read(path).decode("cp1252")

    def call_folder(self, kind, target_dir):
        root = os.path.join(self.b.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds", kind)
        self.assertRegex(target_dir, "^" + re.escape(root) + r"/\d+-\d+$")

    def test_list_answer_query_and_stale_sections(self):
        self.s.media = {
            "found": True, "patientId": "p", "sessionId": None, "missingSlots": [],
            "warnings": ["vignette P3 : illisible"],
            "items": [
                {"mmoid": "ZELVIO41", "photoId": "A", "date": "20240105", "time": "09:30",
                 "thumbnail": "*", "comment": "é" * 300, "stepName": "Face",
                 "sessionTitle": "S", "stepPosition": 1, "placeholder": False},
                {"mmoid": "ZELVIO42", "date": "", "time": "", "thumbnail": "",
                 "comment": "  ", "stepName": "Face", "sessionTitle": "S"},
                {"mmoid": "ZELVIO43", "date": "20240106", "time": "10:00", "thumbnail": None,
                 "sessionTitle": " "},
            ]}
        out = self.call(ini("[PATID]", "PVS=Cab é&1", "PATID=a b&é", "DATE=20240105",
                            "THUMBNAILS= 1 ", "THUMBNAILSX=+400", "READY=0", "",
                            "[MMO1]", "MMOID=OLD1", "[MMO2]", "MMOID=OLD2", "[MMO3]",
                            "MMOID=OLD3", "", "[MMO5]", "MMOID=KEEP5"))
        method, target, _, _ = self.s.last("/vdds/media")
        self.assertEqual(self.s.faults, [])
        self.assertEqual(method, "GET")
        folder = urllib.parse.unquote(re.search(r"&dir=([^&]*)", target).group(1))
        self.call_folder("thumbs", folder)
        self.assertEqual(target, "/vdds/media?system=vdds%2Dcab%2D1&patid=a%20b%26%C3%A9"
                         "&thumbs=true&maxw=400&maxh=240&dir=" + pct(folder) + "&since=20240105")
        thumb = os.path.join(folder, "ZELVIO41.jpg")
        self.assertTrue(os.path.isfile(thumb))
        self.assertEqual(out, ini(
            "[PATID]", "PVS=Cab é&1", "PATID=a b&é", "DATE=20240105", "THUMBNAILS= 1 ",
            "THUMBNAILSX=+400", "ERRORLEVEL=0", "READY=1", "",
            "[MMO5]", "MMOID=KEEP5", "",
            "[MMO1]", "MMOID=ZELVIO41", "PRXNR=1", "TYPE=Foto", "TYPENR=7", "EXT=JPG",
            "COLORTYPE=COLOR", "DATE=20240105", "TIME=09:30", "COMMENT=" + "é" * 255,
            "THUMBNAIL=" + thumb, "",
            "[MMO2]", "MMOID=ZELVIO42", "PRXNR=1", "TYPE=Foto", "TYPENR=7", "EXT=JPG",
            "COLORTYPE=COLOR", "COMMENT=Face", "THUMBNAIL=", "",
            "[MMO3]", "MMOID=ZELVIO43", "PRXNR=1", "TYPE=Foto", "TYPENR=7", "EXT=JPG",
            "COLORTYPE=COLOR", "DATE=20240106", "TIME=10:00", "",
            "[MMOS]", "COUNT=3"))
        log = self.b.log_entries()
        self.assertIn(("warn", "media : vignette P3 : illisible"), log)
        self.assertTrue(any(l == "info" and re.fullmatch(
            r"MMOINFEXPORT patient a b&é \(vdds-cab-1\) DATE=20240105 THUMBNAILS=1 : "
            r"3 image\(s\) en \d+ ms", m) for l, m in log), log)

    def test_list_into_a_stale_section_past_a_gap(self):
        self.s.media = {"found": True, "items": [
            {"mmoid": "ZELVIO41", "date": "", "time": ""},
            {"mmoid": "ZELVIO42", "date": "", "time": "", "comment": "c"}]}
        out = self.call(ini("[PATID]", "PATID=1", "PRXNR=7", "", "[mmo2]", "MMOID=OLD2", "X=1",
                            "", "[MMOS]", "COUNT=9"))
        keys = ["PRXNR=7", "TYPE=Foto", "TYPENR=7", "EXT=JPG", "COLORTYPE=COLOR"]
        self.assertEqual(out, ini("[PATID]", "PATID=1", "PRXNR=7", "ERRORLEVEL=0", "READY=1", "",
                                  "[mmo2]", "MMOID=ZELVIO42", "X=1", *keys, "COMMENT=c", "",
                                  "[MMOS]", "COUNT=2", "", "[MMO1]", "MMOID=ZELVIO41", *keys))

    def test_list_refusals_and_failures(self):
        item = {"mmoid": "ZELVIO41", "date": "20240105", "time": "09:30"}
        stale = ["", "[MMO1]", "MMOID=OLD"]
        cases = [
            # (name, request lines, media answer, answer lines of [PATID], [MMO1] kept, contacted)
            ("blank PATID", ["PATID=  ", "PVS=x"], None,
             ["ERRORLEVEL=1", "ERRORTEXT=PATID manquant", "READY=1"], True, False),
            ("interactive selection", ["PATID=1", "DATE=select/3"], None,
             ["ERRORLEVEL=1", "ERRORTEXT=Sélection interactive non prise en charge", "READY=1"],
             True, False),
            ("unknown patient", ["PATID=1"], {"found": False, "items": []},
             ["ERRORLEVEL=1", "ERRORTEXT=Patient inconnu dans Zelvio", "READY=1"], True, True),
            ("item without time", ["PATID=1"],
             {"found": True, "items": [{"mmoid": "Z", "date": ""}]},
             ["ERRORLEVEL=2", "ERRORTEXT=Erreur Zelvio", "READY=1"], True, True),
            ("known patient without images", ["PATID=1", "ERRORTEXT=ancien"],
             {"found": True, "items": []},
             ["ERRORLEVEL=0", "READY=1"], False, True),
            ("application error", ["PATID=1"],
             b"HTTP/1.1 500 X\r\nContent-Length: 20\r\n\r\nCatalogue non ouvert",
             ["ERRORLEVEL=2", "ERRORTEXT=Erreur Zelvio", "READY=1"], True, True),
        ]
        for name, req, media, answer, kept, contacted in cases:
            with self.subTest(name):
                self.s.media = media
                before = len(self.s.requests)
                out = self.call(ini("[PATID]", *req, *stale))
                mmo1 = ["", "[MMO1]", "MMOID=OLD"] if kept else []
                self.assertEqual(out, ini("[PATID]", *req, *answer, *mmo1, "", "[MMOS]",
                                          "COUNT=0"))
                self.assertEqual(len(self.s.requests) > before, contacted)
        self.assertIn(("error", "media : HTTP 500 : Catalogue non ouvert"), self.b.log_entries())

    def test_query_values_read_from_the_request(self):
        self.s.media = {"found": True, "items": []}
        cases = [
            (["THUMBNAILS=yes", "THUMBNAILSX=abc", "THUMBNAILSY=0"],
             "&thumbs=false&maxw=320&maxh=0&", None),
            (["THUMBNAILS=01", "THUMBNAILSX=12px", "THUMBNAILSY=4294967296", "DATE=2024-01-05"],
             "&thumbs=false&maxw=320&maxh=240&",
             "DATE=2024-01-05 : format inattendu (CCYYMMDD attendu), ignoré → toutes les images"),
            (["DATE=news", "PVSIMP= 1"], "&thumbs=false&maxw=320&maxh=240&",
             "DATE=NEWS : format inattendu (CCYYMMDD attendu), ignoré → toutes les images"),
        ]
        for lines, part, warning in cases:
            with self.subTest(lines):
                self.call(ini("[PATID]", "PATID=1", *lines))
                target = self.s.last("/vdds/media")[1]
                self.assertIn(part, target)
                self.assertNotIn("since", target)
                if warning:
                    self.assertIn(("warn", warning), self.b.log_entries())
        self.assertIn(("warn", "PVSIMP=1 demandé (réponse asynchrone) : non pris en charge, "
                       "réponse dans le fichier"), self.b.log_entries())

    def test_export_answer(self):
        self.s.exportable = {"ZELVIO41"}
        self.s.export_errors = {"ZELVIO42": "image introuvable dans le catalogue"}
        out = self.call(ini("[MMOPATH]", "MMOID1=old", "", "[MMOIDS]", "PVS=  Cab 1 ",
                            "COUNT=4", "MMOID1=ZELVIO41", "MMOID2=", "mmoid3=ZELVIO41",
                            "MMOID4=ZELVIO42", "MMOID5=ZELVIO45", "MMOID6=ZELVIO46",
                            "EXT=tif, jpg", "READY=0", "", "[AUTRE]", "K=V"))
        method, _, _, body = self.s.last("/vdds/export")
        self.assertEqual(self.s.faults, [])
        req = json.loads(body)
        self.call_folder("export", req["dir"])
        self.assertEqual(body.decode(), json.dumps(
            {"dir": req["dir"], "mmoids": ["ZELVIO41", "ZELVIO41", "ZELVIO42"], "pvs": "Cab 1"},
            separators=(",", ":")))
        path = os.path.join(req["dir"], "ZELVIO41.jpg")
        self.assertEqual(out, ini(
            "", "[MMOIDS]", "PVS=  Cab 1 ", "COUNT=4", "MMOID1=ZELVIO41", "MMOID2=",
            "mmoid3=ZELVIO41", "MMOID4=ZELVIO42", "MMOID5=ZELVIO45", "MMOID6=ZELVIO46",
            "EXT=tif, jpg", "ERRORLEVEL=0", "ERRORTEXT=1 image(s) non exportée(s)", "READY=1", "",
            "[AUTRE]", "K=V", "",
            "[MMOPATH]", "MMOID1=" + path, "MMOID3=" + path, "MMOID4="))
        log = self.b.log_entries()
        self.assertIn(("warn", "MMOEXPORT ZELVIO42 : image introuvable dans le catalogue"), log)
        self.assertTrue(any(re.fullmatch(r"MMOEXPORT : 2/3 copie\(s\) en \d+ ms → " +
                                         re.escape(req["dir"]), m) for _, m in log))

    def test_export_refusals_and_huge_count(self):
        cases = [
            # (name, [MMOIDS] lines, ERRORTEXT, identifiers sent or None)
            ("no COUNT", ["MMOID1=ZELVIO41"], "Aucun identifiant d'image", None),
            ("COUNT not a number", ["COUNT=2x", "MMOID1=ZELVIO41"],
             "Aucun identifiant d'image", None),
            ("COUNT 1 of MMOID2", ["COUNT=1", "MMOID2=ZELVIO41"], "Aucun identifiant d'image",
             None),
            ("TIF only", ["COUNT=1", "MMOID1=ZELVIO41", "EXT=TIF"],
             "Seul le format JPG est disponible", None),
            ("JPEG", ["COUNT=1", "MMOID1=ZELVIO41", "EXT=JPEG"],
             "Seul le format JPG est disponible", None),
            ("nothing exported", ["COUNT=1", "MMOID1=ZELVIO49", "EXT="],
             "Image(s) introuvable(s)", ["ZELVIO49"]),
            ("COUNT of 64 bits", ["COUNT=18446744073709551615", "MMOID1=ZELVIO49"],
             "Image(s) introuvable(s)", ["ZELVIO49"]),
        ]
        for name, lines, text, sent in cases:
            with self.subTest(name):
                before = len(self.s.requests)
                out = self.call(ini("[MMOPATH]", "MMOID1=old", "", "[MMOIDS]", *lines))
                body = ["COUNT=0" if l.startswith("COUNT=") else l for l in lines]
                if not any(l.startswith("COUNT=") for l in lines):
                    body.append("COUNT=0")
                # A section removed at the top of the file leaves its blank line, one removed
                # at the end (the new [MMOPATH] of an export) the blank line before it.
                self.assertEqual(out, ini("", "[MMOIDS]", *body, "ERRORLEVEL=1",
                                          "ERRORTEXT=" + text, "READY=1", *([""] if sent else [])))
                if sent is None:
                    self.assertEqual(len(self.s.requests), before)
                else:
                    req = json.loads(self.s.last("/vdds/export")[3])
                    self.assertEqual(req["mmoids"], sent)
                    self.assertIsNone(req["pvs"])


if __name__ == "__main__":
    unittest.main()
