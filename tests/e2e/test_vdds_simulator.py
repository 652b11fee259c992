"""The simulator of the practice software side, stages 1, 3, 4 and 5, with the real bridge
program as the module under test (the application being a recording stub, or the loopback
stand-in for the media list and export), and with small shell modules that answer wrongly.
Last, stages 3 and 4 against the real application."""
import os
import re
import time
import unittest

from PIL import Image

from vdds_fixtures import Bridge, EXE
from vdds_standin import StandIn
from zelvio_client import App, catalog_sql, jpeg_size, put_photo

CRLF = "\r\n"


class Simulator(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()

    def tearDown(self):
        self.b.close()

    def simulate(self, *args):
        rc, _ = self.b.run("simulate", *args, timeout=120)
        out = [m for l, m in self.b.log_entries() if l in ("out", "error")]
        open(self.b.log_path, "w").close()
        return rc, out

    def module(self, script):
        path = os.path.join(self.b.root, "module.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def test_option_faults(self):
        cases = [
            (["--stage", "2"], "--stage : 1, 3, 4, 5 ou 6"),
            (["--stage", "300"], "--stage invalide"),
            (["--stage", "-1"], "--stage invalide"),
            (["--timeout-ms", "9s"], "--timeout-ms invalide"),
            (["--count", "0"], "--count : au moins 1"),
            (["--count", "x"], "--count invalide"),
            (["--fake", "oui"], "--fake : ok, erreur ou muet"),
            (["--info", "--Patid", "1"], "option inconnue : --Patid"),
            (["--keep", "--patid"], "--patid attend une valeur"),
            (["--stage", "5", "--exe", EXE], "--stage 5 exige --mmoid ID"),
            (["--exe", "/nulle/part"], "module introuvable : /nulle/part"),
        ]
        for args, text in cases:
            with self.subTest(args):
                rc, out = self.simulate(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(out[-2:], ["simulateur : " + text, "VERDICT : ÉCHEC"])

    def test_a_registry_that_names_no_module_ends_with_the_verdict(self):
        os.makedirs(os.path.join(self.b.root, "dossier.ini"))
        shown = self.b.registry
        cases = [
            ("[BVS]\r\nAUTRE=1\r\n", "[BVS] de %s ne référence pas ZELVIO : lancez d'abord "
                                         "zelvio-vdds --register" % shown),
            (None, "lecture de %s : " % os.path.join(self.b.root, "dossier.ini")),
        ]
        for content, text in cases:
            with self.subTest(content):
                env = {}
                if content is None:
                    env = {"ZELVIO_VDDS_INI": os.path.join(self.b.root, "dossier.ini")}
                else:
                    with open(self.b.registry, "w", newline="") as f:
                        f.write(content)
                rc, _ = self.b.run("simulate", env=env, timeout=120)
                out = [m for l, m in self.b.log_entries() if l in ("out", "error")]
                open(self.b.log_path, "w").close()
                self.assertEqual(rc, 1)
                self.assertEqual(out[-1], "VERDICT : ÉCHEC", out)
                self.assertTrue(out[-2].startswith("simulateur : " + text), out)

    def test_stage1_through_the_registered_module(self):
        rc, _ = self.b.run("--register")
        self.assertEqual(rc, 0)
        open(self.b.log_path, "w").close()
        rc, out = self.simulate("--keep")
        self.assertEqual(out[0], "module résolu via VDDS_MMI.INI : " + EXE)
        path = out[1].split(" : ", 1)[1]
        self.assertRegex(out[1], r"^PATDATIMPORT : .*/zelvio-%d/vdds-sim-patient-%s$"
                         % (os.getuid(), r"\d+-\d+\.ini"))
        self.assertRegex(out[2], r"^READY=1 après \d+ ms (✓|✗ \(limite dépassée\))$")
        self.assertEqual(out[3:7], ["ERRORLEVEL=0",
                                    "encodage : LASTNAME relu = « Bühl-Çérac » ✓",
                                    "code de sortie du module : 0",
                                    "fichier conservé : " + path])
        in_time = out[2].endswith("✓")  # the verdict follows the READY limit of 1 s
        self.assertEqual(out[7:], ["VERDICT : OK" if in_time else "VERDICT : ÉCHEC"])
        self.assertEqual(rc, 0 if in_time else 1)
        self.assertEqual(self.b.read(path).decode("cp1252").split(CRLF)[:6],
                         ["[PATIENT]", "PVS=SIMULATEUR", "PATID=4711", "LASTNAME=Bühl-Çérac",
                          "FIRSTNAME=Honorine", "BIRTHDAY=19851224"])
        _, args = self.b.launched()
        self.assertTrue(args[0].startswith("zelvio://patient?id=4711&system=vdds%2Dsimulateur&"
                                           "nom=B%C3%BChl%2D%C3%87%C3%A9rac&prenom=Honorine"),
                        args)

    def test_stage1_without_time_and_stage5(self):
        rc, out = self.simulate("--exe", EXE, "--timeout-ms", "0", "--birthday", "",
                                "--prxnr", "")
        self.assertEqual(rc, 1)
        self.assertEqual(out[2], "READY=1 JAMAIS reçu en 0 ms ✗")
        self.assertEqual(out[-1], "VERDICT : ÉCHEC")

        self.b.forget_launch()
        rc, out = self.simulate("--stage", "5", "--exe", EXE, "--mmoid", "ZELVIO41",
                                "--mmoid", "ZELVIO42")
        self.assertEqual(rc, 0)
        self.assertEqual(out[1:], ["MMOVIEW ZELVIO41",
                                   "code de sortie du module : 0 — Zelvio doit s'ouvrir sur "
                                   "l'image", "VERDICT : OK"])
        self.assertEqual(self.b.launched()[1], ["zelvio://photo?id=A"])

    def test_stages_3_and_4_against_the_bridge(self):
        s = StandIn(self.b.data)
        try:
            s.publish()
            s.media = {"found": True, "items": [
                {"mmoid": "ZELVIO41", "date": "20240105", "time": "09:30", "thumbnail": "*"},
                {"mmoid": "ZELVIO42", "date": "20240106", "time": "10:00", "thumbnail": "*"}]}
            s.exportable = {"ZELVIO41", "ZELVIO42"}
            rc, out = self.simulate("--stage", "4", "--exe", EXE, "--pvs", "Julie")
            self.assertEqual(rc, 0, out)
            self.assertEqual(out[1], "aucun --mmoid : liste du patient via un niveau 3 d'abord")
            self.assertRegex(out[3], r"^READY=1 après \d+ ms ✓$")
            self.assertEqual(out[4], "ERRORLEVEL=0  [MMOS] COUNT=2")
            self.assertEqual(out[5:10], ["  [MMO1] ZELVIO41 20240105 09:30  Foto  vignette ✓",
                                         "  [MMO2] ZELVIO42 20240106 10:00  Foto  vignette ✓",
                                         "cohérence COUNT/sections/MMOID : ✓",
                                         "vignettes présentes : 2/2", "VERDICT : OK"])
            self.assertRegex(out[10], r"^MMOEXPORT : .*vdds-sim-mmoexp-\d+-\d+\.ini \(2 image\(s\)\)$")
            self.assertRegex(out[13], r"^  MMOID1 → .*/ZELVIO41\.jpg ✓ 2 Ko$")
            self.assertEqual(out[-2:], ["copies livrées : 2/2", "VERDICT : OK"])
            self.assertIn("system=julie", s.last("/vdds/media")[1])

            s.media = {"found": True, "items": []}
            rc, out = self.simulate("--stage", "+4", "--exe", EXE, "--no-thumbs")
            self.assertEqual(rc, 0, out)
            self.assertEqual(out[-4:], ["ERRORLEVEL=0  [MMOS] COUNT=0",
                                        "cohérence COUNT/sections/MMOID : ✓", "VERDICT : OK",
                                        "le patient n'a aucune image : rien à exporter "
                                        "(VERDICT : OK)"])
            self.assertIn("thumbs=false", s.last("/vdds/media")[1])
        finally:
            s.close()

    def test_modules_that_answer_wrongly(self):
        huge = self.module("printf '[PATID]\\r\\nERRORLEVEL=0\\r\\nREADY=1\\r\\n[MMOS]\\r\\n"
                           "COUNT=18446744073709551615\\r\\n[MMO1]\\r\\nMMOID=ZELVIO41\\r\\n' > \"$1\"\n")
        rc, out = self.simulate("--stage", "3", "--exe", huge, "--no-thumbs")
        self.assertEqual(rc, 1)
        self.assertEqual(out[3:], ["ERRORLEVEL=0  [MMOS] COUNT=18446744073709551615",
                                   "  [MMO1] ZELVIO41" + " " * 6 + "vignette —",
                                   "  [MMO2]" + " " * 7 + "vignette —",
                                   "cohérence COUNT/sections/MMOID : ✗", "VERDICT : ÉCHEC"])

        gone = self.module('rm "$1"\n')
        rc, out = self.simulate("--stage", "3", "--exe", gone, "--timeout-ms", "300")
        self.assertEqual(rc, 1)
        self.assertTrue(out[1].startswith("MMOINFEXPORT : "))
        self.assertEqual(out[2:], ["simulateur : No such file or directory", "VERDICT : ÉCHEC"])


def mmoid(photo_id):
    return "ZELVIO" + photo_id.encode().hex().upper()


class AgainstTheApplication(unittest.TestCase):
    """The real application serves its loopback bridge beside the bridge program (one data
    folder, one temporary folder) with a patient linked as the simulator's practice program
    hands it over; ZELVIO_EXE stays the recording stub, so a bridge that was not found would
    show as a start of the stub and a stage that fails."""

    @classmethod
    def setUpClass(cls):
        cls.b = Bridge()
        cls.app = App(root=os.path.join(cls.b.root, "zelvio"),
                      env={"XDG_DATA_HOME": cls.b.data, "TMPDIR": cls.b.tmp})
        try:
            bridge_file = os.path.join(cls.b.data, "fr.zelvio.desktop", "vdds-bridge.json")
            deadline = time.time() + 120
            while not os.path.exists(bridge_file):
                assert time.time() < deadline, "no vdds-bridge.json"
                time.sleep(0.05)
            cls.catalog = os.path.join(cls.b.root, "Catalogue")
            call = cls.app.bridge.call
            call("catalog_create", {"params": {"path": cls.catalog}})
            pid = call("patient_create", {"params": {"nom": "Bühl-Çérac", "prenom": "Honorine"}})
            catalog_sql(cls.catalog, "UPDATE patients SET external_system = 'vdds-simulateur', "
                        "external_id = '4711' WHERE id = ?", (pid,))
            sid = call("session_create", {"params": {"patientId": pid, "title": "Bilan"}})
            base = os.path.join(cls.catalog, "media/patients/%s/sessions/%s" % (pid, sid))
            for pho, captured in (("sim-a", "2024-03-05 14:07:33"),
                                  ("sim-b", "2024-03-06 09:30:00")):
                put_photo(cls.catalog, pid, sid, pho, captured_at_exif=captured, width=640,
                          height=480)
                for sub in ("proxy", "raw"):
                    Image.new("RGB", (640, 480), (40, 120, 200)).save(
                        os.path.join(base, sub, pho + ".jpg"), quality=80)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.b.close()

    def simulate(self, *args):
        rc, _ = self.b.run("simulate", "--exe", EXE, *args, timeout=240)
        out = [m for l, m in self.b.log_entries() if l in ("out", "error")]
        open(self.b.log_path, "w").close()
        return rc, out

    def assert_media_list(self, out):
        """The stage 3 report from its MMOINFEXPORT line; gives the lines after it."""
        self.assertTrue(out[0].startswith("MMOINFEXPORT : "), out)
        self.assertRegex(out[1], r"^READY=1 après \d+ ms ✓$")
        self.assertEqual(out[2:7], [
            "ERRORLEVEL=0  [MMOS] COUNT=2",
            "  [MMO1] %s 20240305 14:07  Foto  vignette ✓" % mmoid("sim-a"),
            "  [MMO2] %s 20240306 09:30  Foto  vignette ✓" % mmoid("sim-b"),
            "cohérence COUNT/sections/MMOID : ✓", "vignettes présentes : 2/2"])
        return out[7:]

    def test_stage3_lists_the_linked_patient(self):
        rc, out = self.simulate("--stage", "3", "--keep")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[0], "module : %s (--exe, registre ignoré)" % EXE)
        rest = self.assert_media_list(out[1:])
        self.assertTrue(rest[0].startswith("fichier conservé : "), rest)
        self.assertEqual(rest[1:], ["VERDICT : OK"])
        served = self.app.bridge.wait_event("vdds:media_served", timeout=60)
        self.assertEqual((served["count"], served["system"]), (2, "vdds-simulateur"))
        answer = self.b.read(rest[0].split(" : ", 1)[1]).decode("cp1252")
        thumbs = [l.split("=", 1)[1] for l in answer.split("\r\n") if l.startswith("THUMBNAIL=")]
        self.assertEqual(len(thumbs), 2)
        for path in thumbs:
            # Rendered by the application within the 320 x 200 box the stage asks for.
            self.assertEqual(os.path.dirname(os.path.dirname(path)),
                             os.path.join(self.b.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds",
                                          "thumbs"))
            w, h = jpeg_size(path)
            self.assertEqual(h, 200)
            self.assertIn(w, (266, 267))
        self.assertIsNone(self.b.launched(timeout=0))

    def test_stage4_exports_the_listed_images(self):
        rc, out = self.simulate("--stage", "4")
        self.assertEqual(rc, 0, out)
        self.assertEqual(out[1], "aucun --mmoid : liste du patient via un niveau 3 d'abord")
        rest = self.assert_media_list(out[2:])
        self.assertEqual(rest[0], "VERDICT : OK")
        self.assertRegex(rest[1], r"^MMOEXPORT : .*vdds-sim-mmoexp-\d+-\d+\.ini \(2 image\(s\)\)$")
        self.assertRegex(rest[2], r"^READY=1 après \d+ ms ✓$")
        self.assertEqual(rest[3], "ERRORLEVEL=0")
        export = os.path.join(self.b.tmp, "zelvio-%d" % os.getuid(), "zelvio-vdds", "export")
        for n, (line, pho) in enumerate(zip(rest[4:6], ("sim-a", "sim-b")), 1):
            m = re.match(r"^  MMOID%d → (.*) ✓ (\d+) Ko$" % n, line)
            self.assertIsNotNone(m, line)
            path = m.group(1)
            self.assertEqual((os.path.dirname(os.path.dirname(path)), os.path.basename(path)),
                             (export, mmoid(pho) + ".jpg"))
            self.assertEqual(jpeg_size(path), (640, 480))
            self.assertEqual(int(m.group(2)), os.path.getsize(path) // 1024)
        self.assertEqual(rest[6:], ["copies livrées : 2/2", "VERDICT : OK"])

        # One identifier the catalogue does not hold: the copy is missing, the verdict fails.
        rc, out = self.simulate("--stage", "4", "--mmoid", mmoid("sim-b"), "--mmoid",
                                mmoid("sim-gone"))
        self.assertEqual(rc, 1, out)
        self.assertRegex(out[1], r"^MMOEXPORT : .* \(2 image\(s\)\)$")
        self.assertEqual(out[3], "ERRORLEVEL=0  ERRORTEXT=1 image(s) non exportée(s)")
        self.assertRegex(out[4], r"^  MMOID1 → %s/[^/]+/%s\.jpg ✓ \d+ Ko$"
                         % (re.escape(export), mmoid("sim-b")))
        self.assertEqual(out[5:], ["  MMOID2 → (vide) ✗", "copies livrées : 1/2",
                                   "VERDICT : ÉCHEC"])
        self.assertIsNone(self.b.launched(timeout=0))


if __name__ == "__main__":
    unittest.main()
