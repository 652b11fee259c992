"""Level 6 through the real bridge program: the push command's request and outcome files, the
exchange file it hands to a practice program's module, the fake practice module's checks, and
the simulator's stage 6 that drives both."""
import glob
import json
import os
import re
import unittest

from vdds_fixtures import Bridge, EXE
from vdds_standin import StandIn

CRLF = "\r\n"


def ini(*lines):
    return CRLF.join(lines) + CRLF


def outcome_text(values):
    """The outcome file as Python writes the same object."""
    keys = ["ok", "timedOut", "errorlevel", "errortext", "message", "count", "durationMs"]
    return json.dumps({k: values[k] for k in keys}, indent=2, ensure_ascii=False)


class Push(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()
        with open(self.b.registry, "w", newline="") as f:
            f.write(ini("[PVS]", "NAME1=P", "", "[P]", "MMOINFIMPORT=\"%s\"" % EXE,
                        "DIRECTIMAGEIMPORT=0"))

    def tearDown(self):
        self.b.close()

    def push(self, request, fake="ok", name="demande.json"):
        """(exit code, outcome dict or None, outcome bytes or None, error log lines)."""
        path = self.b.write(name, request if isinstance(request, (bytes, str))
                            else json.dumps(request))
        rc, _ = self.b.run("push", path, "ignored", env={"ZELVIO_VDDS_FAKE_PVS": fake})
        out = os.path.splitext(path)[0] + ".resultat.json"
        data = self.b.read(out) if os.path.exists(out) else None
        if data is not None:
            os.remove(out)
        errors = [m for l, m in self.b.log_entries() if l == "error"]
        open(self.b.log_path, "w").close()
        return rc, json.loads(data) if data else None, data, errors

    def assert_outcome(self, got, raw, **want):
        self.assertIsNotNone(got)
        full = dict(ok=False, timedOut=False, errorlevel=None, errortext=None, message=None,
                    count=0, durationMs=got["durationMs"])
        full.update(want)
        self.assertEqual(raw.decode("utf-8"), outcome_text(full))

    def test_requests_read_strictly(self):
        path = os.path.join(self.b.root, "demande.json")
        unreadable = "push : demande illisible " + path + " : "
        cases = [
            (b"\xef\xbb\xbf{}", "expected value at line 1 column 1"),
            ('{"pvs":"P","patid":"1","items":[],"timeoutMs":-1}', "invalid value: integer `-1`"),
            ('{"pvs":"P","patid":"1","items":[],"timeoutMs":1.5}', "invalid type: floating point"),
            ('{"pvs":"P","patid":"1","items":[{"mmoid":"A","deleted":null}]}', "invalid type: null"),
            ('{"pvs":"P","patid":"1","items":[{"mmoid":"A","date":null}]}', "invalid type: null"),
            ('{"pvs":"P","items":[]}', "missing field `patid`"),
            ('{"pvs":"P","pvs":"Q","patid":"1","items":[]}', "duplicate field `pvs`"),
            ('{"pvs":"P","patid":"1","items":[]} x', "trailing characters"),
        ]
        for body, fault in cases:
            with self.subTest(body):
                rc, got, _, errors = self.push(body)
                self.assertEqual(rc, 1)
                self.assertIsNone(got)
                self.assertEqual(len(errors), 1, errors)
                self.assertTrue(errors[0].startswith(unreadable + fault), errors[0])
                self.assertRegex(errors[0], r" at line \d+ column \d+$")
        rc, _ = self.b.run("push")
        self.assertEqual(rc, 1)
        self.assertIn(("error", "push : fichier de demande attendu"), self.b.log_entries())

    def test_outcomes_of_refused_pushes(self):
        cases = [
            ({"pvs": "P", "patid": "1", "items": [], "timeoutMs": None, "extra": [1]},
             "aucune image à envoyer", 0),
            ({"pvs": "A\nB\"", "patid": "1", "items": [{"mmoid": "x"}]},
             'logiciel de gestion [A\nB"] absent du registre VDDS', 1),
            ({"pvs": "p", "patid": " ", "items": [{"mmoid": "x"}]},
             "identifiant patient manquant", 1),
            ({"pvs": "P", "patid": "1", "items": [{"mmoid": " A1 ", "image": "/i"}]},
             " A1  : image jointe refusée, le logiciel de gestion ne déclare pas "
             "DIRECTIMAGEIMPORT=1", 1),
            ({"pvs": "P", "patid": "1", "items": [{"mmoid": "A", "thumbnail": "/t",
                                                   "activate": True}]},
             "A : affichage immédiat sans image jointe", 1),
        ]
        for request, message, count in cases:
            with self.subTest(message):
                rc, got, raw, _ = self.push(request)
                self.assertEqual(rc, 0)
                self.assert_outcome(got, raw, message=message, count=count, durationMs=0)
        self.assertFalse(glob.glob(os.path.join(self.b.root, "zelvio-envoi-*")))

    def test_exchange_file_and_answers(self):
        thumb = self.b.write("vignette.jpg", b"jpeg")
        request = {"pvs": " p ", "patid": " 42 ", "prxnr": "  ", "timeoutMs": 0, "items": [
            {"mmoid": " ZELVIO41 ", "date": "20240105", "time": "09:30", "comment": "é" * 300,
             "thumbnail": thumb},
            {"mmoid": "ZELVIO42", "deleted": True, "image": "/x", "activate": True}]}
        rc, got, raw, _ = self.push(request, fake="muet")
        self.assertEqual(rc, 0)
        self.assert_outcome(got, raw, timedOut=True, count=2)
        left = glob.glob(os.path.join(self.b.root, "zelvio-envoi-*.ini"))
        self.assertEqual(len(left), 1)  # left for the module after a time-out
        self.assertEqual(self.b.read(left[0]).decode("cp1252"), ini(
            "[PATID]", "PVS=p", "BVS=ZELVIO", "FROMPVS=p", "PRXNR=1", "PATID=42", "READY=0",
            "ERRORLEVEL=0", "", "[MMOS]", "COUNT=2", "",
            "[MMO1]", "MMOID=ZELVIO41", "PRXNR=1", "TYPE=Foto", "TYPENR=7", "EXT=JPG",
            "COLORTYPE=COLOR", "DATE=20240105", "TIME=09:30", "COMMENT=" + "é" * 255,
            "THUMBNAIL=" + thumb, "",
            "[MMO2]", "MMOID=ZELVIO42", "PRXNR=1", "TYPE=DELETE", "TYPENR=0"))
        os.remove(left[0])

        request["timeoutMs"] = None
        result = os.path.join(self.b.root, "out", "r.json")
        os.makedirs(os.path.dirname(result))
        request["result"] = result
        rc, got, _, _ = self.push(request)
        self.assertEqual(rc, 0)
        self.assertIsNone(got)  # the default outcome path is not written
        raw = self.b.read(result)
        self.assert_outcome(json.loads(raw), raw, ok=True, errorlevel=0, count=2)
        self.assertEqual(os.listdir(os.path.dirname(result)), ["r.json"])
        self.assertFalse(os.path.exists(thumb))  # taken by the module
        self.assertFalse(glob.glob(os.path.join(self.b.root, "zelvio-envoi-*.ini")))

        rc, got, raw, _ = self.push(dict(request, result=None), fake="erreur")
        self.assert_outcome(got, raw, errorlevel=1, count=2,
                            errortext="Patient inconnu (faux logiciel de gestion)")

        missing = os.path.join(self.b.root, "nulle", "part.json")
        rc, _, _, errors = self.push(dict(request, result=missing), fake="erreur")
        self.assertEqual(rc, 1)
        self.assertEqual(errors, ["push : écriture de %s : No such file or directory" % missing])

    def test_fake_module_checks(self):
        def exchange(*mmo, count=None, ready="0"):
            sections = []
            for n, lines in enumerate(mmo, 1):
                sections += ["", "[MMO%d]" % n, *lines]
            return ["[PATID]", "PVS=P", "BVS=ZELVIO", "FROMPVS=P", "PRXNR=1", "PATID=42",
                    "READY=" + ready, "ERRORLEVEL=0", "", "[MMOS]",
                    "COUNT=%s" % (len(mmo) if count is None else count), *sections]
        image = ["PRXNR=1", "TYPE=Foto", "TYPENR=7", "DATE=20240105"]
        files = [self.b.write("f%d.jpg" % i, b"x") for i in range(4)]
        cases = [
            ("empty list", exchange(), None, []),
            ("COUNT 0 with a section", exchange(["MMOID=A"] + image, count=0),
             "[MMOS] COUNT=0 mais 1 section(s) [MMOn]", None),
            ("READY already 1", exchange(ready="1"), "[PATID] READY doit valoir 0 à l'appel",
             None),
            ("COUNT +2", exchange(["MMOID=A"] + image, ["MMOID=B", "TYPENR=0"], count="+2"),
             None, [["A", False, False, False, False], ["B", True, False, False, False]]),
            ("hyphen", exchange(["MMOID=A-1"] + image),
             "[MMO1] MMOID non alphanumérique ou trop long", None),
            ("200 letters", exchange(["MMOID=" + "a" * 200] + image), None,
             [["a" * 200, False, False, False, False]]),
            ("201 letters", exchange(["MMOID=" + "a" * 201] + image),
             "[MMO1] MMOID non alphanumérique ou trop long", None),
            ("hyphenated date", exchange(["MMOID=A", "PRXNR=1", "TYPE=Foto", "TYPENR=7",
                                          "DATE=2024-01-05"]),
             "[MMO1] DATE=2024-01-05 : CCYYMMDD attendu", None),
            ("two displays", exchange(["MMOID=A", *image, "IMAGEDATA=" + files[0], "ACTIVATE=1"],
                                      ["MMOID=B", *image, "IMAGEDATA=" + files[1], "ACTIVATE=1"]),
             "ACTIVATE=1 sur plusieurs images", None),
            ("thumbnail", exchange(["MMOID=A", *image, "THUMBNAIL=" + files[2]]), None,
             [["A", False, True, False, False]]),
        ]
        for name, lines, reason, images in cases:
            with self.subTest(name):
                path = self.b.write("zelvio-envoi-1.ini", ini(*lines))
                record = os.path.join(self.b.root, "zelvio-envoi-1.recu.json")
                rc, _ = self.b.run(path, env={"ZELVIO_VDDS_FAKE_PVS": " OK "})
                self.assertEqual(rc, 0)
                patid = [l for l in lines[:8] if not l.startswith(("READY", "ERRORLEVEL"))]
                rest = lines[8:]
                if reason:
                    answer = ["ERRORLEVEL=1", "ERRORTEXT=Fichier non conforme : " + reason]
                else:
                    answer = ["ERRORLEVEL=0"]
                self.assertEqual(self.b.read(path).decode("cp1252"),
                                 ini(*patid, *answer, "READY=1", *rest))
                if images is None:
                    self.assertFalse(os.path.exists(record))
                else:
                    got = json.loads(self.b.read(record))
                    keys = ["mmoid", "deleted", "thumbnail", "image", "activate"]
                    self.assertEqual(self.b.read(record).decode(), json.dumps(
                        {"pvs": "P", "bvs": "ZELVIO", "patid": "42", "prxnr": "1",
                         "images": [dict(zip(keys, i)) for i in images]}, indent=2))
                    self.assertEqual(got["patid"], "42")
                    os.remove(record)
        self.assertFalse(any(os.path.exists(f) for f in files[:3]))  # taken, refusal or not
        silent = self.b.write("zelvio-envoi-2.ini", ini(*exchange()))
        before = self.b.read(silent)
        self.b.run(silent, env={"ZELVIO_VDDS_FAKE_PVS": "muet"})
        self.assertEqual(self.b.read(silent), before)

    def test_fake_module_needs_a_test_registry(self):
        standin = StandIn(self.b.data)
        standin.media = {"found": False, "items": []}
        standin.publish()
        try:
            thumb = self.b.write("t.jpg", b"x")
            path = self.b.write("x.ini", ini("[PATID]", "PVS=P", "BVS=ZELVIO", "FROMPVS=P",
                                             "PRXNR=1", "PATID=42", "READY=0", "", "[MMOS]",
                                             "COUNT=1", "", "[MMO1]", "MMOID=A", "PRXNR=1",
                                             "TYPE=Foto", "TYPENR=7", "DATE=20240105",
                                             "THUMBNAIL=" + thumb))
            rc, _ = self.b.run(path, env={"ZELVIO_VDDS_FAKE_PVS": "ok", "ZELVIO_VDDS_INI": None})
            self.assertEqual(rc, 0)
            self.assertTrue(os.path.exists(thumb))
            self.assertIn("ERRORTEXT=Patient inconnu dans Zelvio", self.b.read(path).decode())
            self.assertIn("/vdds/media", standin.routes())
        finally:
            standin.close()


class Stage6(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def simulate(self, *args, env=None):
        rc, _ = self.b.run("simulate", "--stage", "6", *args, env=env, timeout=60)
        out = [m for l, m in self.b.log_entries() if l in ("out", "error")]
        open(self.b.log_path, "w").close()
        return rc, out

    def folders(self):
        return glob.glob(os.path.join(self.b.tmp, "zelvio-%d" % os.getuid(), "vdds-sim-envoi-*"))

    def test_modes(self):
        cases = [
            ([], "annonce avec vignette, faux logiciel « ok »",
             r"résultat : ok=true délai_dépassé=false ERRORLEVEL=0  en \d+ ms",
             "reçu par le faux logiciel : patient 4711 (cabinet 1), 2 image(s) dont 0 jointe(s), "
             "2 vignette(s), 0 suppression(s)"),
            (["--fake", "erreur"], "annonce avec vignette, faux logiciel « erreur »",
             r"résultat : ok=false délai_dépassé=false ERRORLEVEL=1 ERRORTEXT=Patient inconnu "
             r"\(faux logiciel de gestion\)  en \d+ ms", None),
            (["--fake", "MUET"], "annonce avec vignette, faux logiciel « muet »",
             r"résultat : ok=false délai_dépassé=true ERRORLEVEL=—  en \d+ ms", None),
            (["--direct", "--count", "3", "--patid", "12", "--prxnr", "7"],
             "3 image(s), image jointe, faux logiciel « ok »",
             r"résultat : ok=true délai_dépassé=false ERRORLEVEL=0  en \d+ ms",
             "reçu par le faux logiciel : patient 12 (cabinet 7), 3 image(s) dont 2 jointe(s), "
             "0 vignette(s), 1 suppression(s)"),
        ]
        for args, announce, result, received in cases:
            with self.subTest(args):
                rc, out = self.simulate(*args)
                self.assertEqual(rc, 0, out)
                self.assertTrue(out[0].startswith("MMOINFIMPORT → [SIMULATEUR_PVS] : "), out)
                self.assertTrue(out[0].endswith(announce), out)
                self.assertRegex(out[1], "^" + result + "$")
                if received:
                    self.assertEqual(out[2:], [received,
                                               "fichiers pris par le logiciel de gestion : ✓",
                                               "fichier d'échange supprimé par nous : ✓",
                                               "VERDICT : OK"])
                else:
                    self.assertEqual(out[2:], ["VERDICT : OK"])
                self.assertEqual(self.folders(), [])
        reg = self.b.read(self.b.registry).decode("cp1252")
        self.assertTrue(reg.startswith(ini("[PVS]", "NAME1=SIMULATEUR_PVS", "", "[SIMULATEUR_PVS]",
                                           "NAME=Faux logiciel de gestion", "VERSION=1.4",
                                           "STAGES=1234567", "MMOINFIMPORT=" + EXE)), reg)
        self.assertIn("DIRECTIMAGEIMPORT=1" + CRLF, reg)  # the last run was --direct

    def test_kept_folder_and_record(self):
        rc, out = self.simulate("--count", "3", "--keep")
        self.assertEqual(rc, 0, out)
        kept = [m for m in out if m.startswith("dossier conservé : ")]
        self.assertEqual(len(kept), 1)
        folder = kept[0].split(" : ", 1)[1]
        self.assertEqual(self.folders(), [folder])
        records = glob.glob(os.path.join(folder, "zelvio-envoi-*.recu.json"))
        self.assertEqual(len(records), 1)
        got = json.loads(self.b.read(records[0]))
        self.assertEqual([i["mmoid"] for i in got["images"]],
                         ["ZELVIO73696D756C61746575722D31", "ZELVIO73696D756C61746575722D32",
                          "ZELVIO73696D756C61746575722D33"])
        self.assertEqual([i["deleted"] for i in got["images"]], [False, False, True])
        self.assertEqual(sorted(os.listdir(folder)), [os.path.basename(records[0])])

    def test_registry_entries(self):
        cases = [
            (ini("[PVS]", "NAME1=Autre", "NAME2= simulateur_pvs "), ["NAME1=Autre",
                                                                    "NAME2= simulateur_pvs "]),
            (ini("[PVS]", "NAME2=A", "NAME3=B"), ["NAME2=A", "NAME3=B", "NAME4=SIMULATEUR_PVS"]),
        ]
        for before, after in cases:
            with self.subTest(before):
                with open(self.b.registry, "w", newline="") as f:
                    f.write(before)
                rc, out = self.simulate()
                self.assertEqual(rc, 0, out)
                reg = self.b.read(self.b.registry).decode("cp1252")
                self.assertTrue(reg.startswith(ini("[PVS]", *after, "", "[SIMULATEUR_PVS]")), reg)

    def test_needs_a_test_registry(self):
        for value in (None, "   "):
            with self.subTest(value):
                rc, out = self.simulate(env={"ZELVIO_VDDS_INI": value})
                self.assertEqual(rc, 1)
                self.assertEqual(out, ["simulateur : le niveau 6 simulé inscrit un faux logiciel "
                                       "de gestion : registre de test obligatoire (variable "
                                       "ZELVIO_VDDS_INI), jamais le registre du poste",
                                       "VERDICT : ÉCHEC"])
        self.assertFalse(os.path.exists(self.b.registry))


if __name__ == "__main__":
    unittest.main()
