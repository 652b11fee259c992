"""The Romexis hand-off through the real bridge program: options, the image files gathered,
their copies in the inbox, the request to the application's stand-in and the failure told on
standard error when no display is there."""
import json
import os
import shutil
import stat
import subprocess
import unittest

from vdds_fixtures import Bridge
from vdds_standin import StandIn

NO_IMAGE = ("La radio n'a pas pu être envoyée à Zelvio.\n\nRomexis n'a transmis aucune image "
            "(vérifier « %O » dans la ligne de commande).\n")


class Romexis(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()
        self.b.env.pop("DISPLAY", None)
        self.b.env.pop("WAYLAND_DISPLAY", None)
        self.s = StandIn(self.b.data)
        self.s.publish()
        self.inbox = os.path.join(self.b.data, "fr.zelvio.desktop", "romexis-inbox")
        self.src = os.path.join(self.b.root, "src")
        for d in ("a", "b", "dossier", os.path.join("dossier", "c.jpg")):
            os.makedirs(os.path.join(self.src, d))

    def tearDown(self):
        self.s.close()
        self.b.close()

    def image(self, rel, fmt=None):
        path = os.path.join(self.src, rel)
        if shutil.which("convert") and fmt != "raw":
            subprocess.run(["convert", "-size", "4x4", "xc:gray", (fmt + ":" if fmt else "") + path],
                           check=True)
        else:
            with open(path, "wb") as f:
                f.write(b"not an image")
        return path

    def romexis(self, *args):
        rc, err = self.b.run("romexis", *args)
        self.entries = self.b.log_entries()
        info = [m for l, m in self.entries if l == "info" and m.startswith("romexis : ")]
        open(self.b.log_path, "w").close()
        return rc, err.decode("utf-8"), info

    def sent(self):
        _, _, _, body = self.s.last("/romexis/import")
        return json.loads(body)

    def test_no_image_fails_on_standard_error(self):
        dcm = self.image("a/x.dcm", "raw")
        missing = os.path.join(self.src, "a", "none.tif")
        for args in ([], ["--ext", "123"], ["--fichier", dcm], ["--fichier", self.src],
                     ["--fichier", missing]):
            with self.subTest(args):
                rc, err, _ = self.romexis(*args)
                self.assertEqual(rc, 1)
                self.assertTrue(err.endswith(NO_IMAGE), err)
        self.assertFalse(os.path.exists(self.inbox))
        self.assertEqual(self.s.requests, [])

    def test_options_candidates_and_inbox_names(self):
        one = self.image("a/1.jpg")
        self.image("a/2.JPG", "jpg")
        self.image("a/3.png")
        liste = "%s;\"%s\"|%s\r\n" % (one, os.path.join(self.src, "a/2.JPG"),
                                      os.path.join(self.src, "a/3.png"))
        rc, _, info = self.romexis("--FICHIER", '"%s"' % one.replace("/a/", "/a/./"),
                                   "--liste", liste, "--ext", "--rid", "R9", "--ext", "123")
        self.assertEqual(rc, 0)
        self.assertEqual(info[0], "romexis : fichier=%s liste=fournie dossier=- ext=fourni "
                                  "rid=fourni naissance=absente" % one.replace("/a/", "/a/./"))
        self.assertEqual(info[1], "romexis : imported : 1 importée(s), 0 déjà présente(s)")
        names = [os.path.join(self.inbox, n) for n in ("romexis-1.jpg", "romexis-2.jpg",
                                                       "romexis-3.png")]
        _, _, _, body = self.s.last("/romexis/import")
        self.assertEqual(body.decode(), json.dumps(
            {"birth": "", "ext_id": "123", "files": names, "romexis_id": "R9"},
            separators=(",", ":"), ensure_ascii=False))
        got = dict(self.s.romexis_files)
        with open(one, "rb") as f:
            self.assertEqual(got[names[0]], f.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.inbox).st_mode), 0o700)

        rc, _, info = self.romexis("--fichier", "--ext", "123")
        self.assertEqual(info[0], "romexis : fichier=- liste=- dossier=- ext=fourni rid=absent "
                                  "naissance=absente")

    def test_folder_order_stems_and_same_names(self):
        d = os.path.join(self.src, "dossier")
        self.image("dossier/b.tif")
        self.image("dossier/A.png")
        self.image("dossier/notes.txt", "raw")
        special = [self.image("a/IMG 0001.v2.TIF", "tif"), self.image("a/O'Neil 2024.03.tif"),
                   self.image("a/éclat.bmp")]
        twins = [self.image("a/scan.tif"), self.image("b/scan.tif")]
        self.s.romexis = {"status": "unmatched", "imported": 0, "already": 0,
                          "message": "Aucun patient Zelvio relié", "patient_id": None}
        rc, _, info = self.romexis("--dossier", d, "--liste", "|".join(special + twins),
                                   "--naissance", "19850101")
        self.assertEqual(rc, 0)
        self.assertEqual(info[-1], "romexis : unmatched : Aucun patient Zelvio relié")
        self.assertEqual([os.path.basename(p) for p in self.sent()["files"]],
                         ["romexis-IMG_0001_v2.tif", "romexis-O_Neil_2024_03.tif",
                          "romexis-éclat.bmp", "romexis-scan.tif", "romexis-scan-2.tif",
                          "romexis-A.png", "romexis-b.tif"])
        self.assertEqual(self.sent()["birth"], "19850101")
        # The inbox keeps what the application has not filed: a later hand-off adds beside it.
        rc, _, _ = self.romexis("--fichier", twins[0])
        self.assertEqual([os.path.basename(p) for p in self.sent()["files"]],
                         ["romexis-scan-3.tif"])
        self.assertEqual(len(os.listdir(self.inbox)), 8)

    def test_application_refusing_the_request(self):
        self.image("a/x.png")
        self.s._romexis = lambda conn, req: self.s._reply(
            conn, 500, "Catalogue non ouvert".encode(), "text/plain; charset=utf-8")
        rc, err, _ = self.romexis("--fichier", os.path.join(self.src, "a/x.png"))
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith("La radio n'a pas pu être envoyée à Zelvio.\n\n"
                                     "HTTP 500 : Catalogue non ouvert\n"), err)
        self.assertIn(("error", "romexis : HTTP 500 : Catalogue non ouvert"), self.entries)
        self.assertEqual(os.listdir(self.inbox), ["romexis-x.png"])  # the copy stays


if __name__ == "__main__":
    unittest.main()
