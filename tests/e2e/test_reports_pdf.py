"""PDF reports and presentations through the real program; poppler-utils and qpdf read what was
written (pages, A4 size, title, fonts, images, text, layers), pdftoppm finds the photos."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from PIL import Image

from zelvio_client import App, CommandError

MM = 36 / 25.4  # pixels a millimetre at 36 dpi


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def pdf_facts(path):
    info = run("pdfinfo", path)
    fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
    fonts = [line.split()[:5] for line in run("pdffonts", path).splitlines()[2:]]
    images = [line.split() for line in run("pdfimages", "-list", path).splitlines()[2:]]
    check = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True)
    doc = json.loads(run("qpdf", "--json", path))
    objects = doc["qpdf"][1]
    layers = []
    for page in doc["pages"]:
        value = objects["obj:" + page["object"]]["value"]
        ocg = value["/Resources"]["/Properties"]["/oc1"]
        layers.append(objects["obj:" + ocg]["value"]["/Name"][2:])
    return {
        "pages": int(fields["Pages"]), "size": fields["Page size"].split("(")[0].strip(),
        "title": fields["Title"].strip(), "fonts": fonts, "images": images,
        "check": check.returncode, "layers": layers,
        "text": run("pdftotext", "-layout", path, "-"),
    }


class ReportsPdfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelvio-pdf-")
        cls.app = App()
        cls.bridge = cls.app.bridge
        cls.red = os.path.join(cls.dir, "red.jpg")
        Image.new("RGB", (400, 300), (255, 0, 0)).save(cls.red, quality=95)
        cls.png = os.path.join(cls.dir, "clear.png")
        Image.new("RGBA", (200, 200), (0, 0, 255, 0)).save(cls.png)
        cls.dat = os.path.join(cls.dir, "photo.dat")
        shutil.copy(cls.red, cls.dat)
        cls.missing = os.path.join(cls.dir, "absent.jpg")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def out(self, name):
        return os.path.join(self.dir, name + ".pdf")

    def config(self, name, **extra):
        c = {"title": "Suivi é", "patientName": "Zoé Ça", "date": "12/03/2024",
             "outputPath": self.out(name)}
        c.update(extra)
        return c

    def pres(self, name, kind, photos, **config):
        c = {"patientName": "Zoé Ça", "showDates": True, "showWatermark": True, "anonymize": False}
        c.update(config)
        return {"input": {"presentationType": kind, "photos": photos, "config": c,
                          "outputPath": self.out(name)}}

    def colour_at(self, path, x_mm, y_mm, page=1):
        """The pixel at (x, y) millimetres from the page's lower-left corner."""
        prefix = os.path.join(self.dir, "raster")
        run("pdftoppm", "-r", "36", "-f", str(page), "-l", str(page), "-png", "-singlefile",
            path, prefix)
        img = Image.open(prefix + ".png").convert("RGB")
        return img.getpixel((int(x_mm * MM), int(img.height - y_mm * MM)))

    def assertColour(self, got, want):
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(got, want)), (got, want))

    def test_reports_and_layouts(self):
        g = lambda *paths: [{"path": p, "date": "d%d" % i, "label": "Vue %d" % i}
                            for i, p in enumerate(paths)]
        sessions = [{"date": "31/12/2024", "photoCount": 1, "notes": "fin"}] + [
            {"date": "01/0%d/2024" % (i % 9 + 1), "photoCount": 2000000000, "notes": None}
            for i in range(19)]
        ten = [{"path": self.red} for _ in range(10)]
        words = " ".join("mot%03d" % i for i in range(300))
        cases = [
            # name, command, args, pages, images drawn, layers, texts present, texts absent
            ("comparison", "pdf_export_comparison",
             {"config": self.config("comparison", practitionerName=""), "beforePath": self.missing,
              "afterPath": self.red, "beforeDate": "01/01/2024", "afterDate": "02/02/2024",
              "label": "Sourire"},
             1, 1, ["Comparaison"],
             ["Praticien :", "Comparaison : Sourire", "APRÈS - 02/02/2024",
              "Généré le 12/03/2024 - Créé avec Zelvio"], ["AVANT"]),
            ("grid_3X3", "pdf_export_grid",
             {"config": self.config("grid_3X3"), "photos": g(*[self.red] * 5), "layout": "3X3"},
             1, 4, ["Grille"], ["Vue 0 - d0"], ["Vue 4"]),
            ("grid_2x3", "pdf_export_grid",
             {"config": self.config("grid_2x3"), "photos": g(self.dat, *[self.red] * 6),
              "layout": "2x3"},
             1, 5, ["Grille"], ["Vue 1 - d1", "Vue 5 - d5"], ["Vue 0", "Vue 6"]),
            ("evolution", "pdf_export_evolution",
             {"config": self.config("evolution"), "sessions": sessions,
              "photos": g(*[self.red] * 12)},
             2, 9, ["Évolution", "Photos"],
             ["Nombre de séances : 20", "Total de photos : 38000000001", "Galerie photos",
              "• 31/12/2024 - 1 photos - fin"], []),
            ("report", "presentation_generate", self.pres("report", "report", ten, title="Bilan"),
             3, 10, ["Page 1", "Photos 1", "Photos 2"],
             ["Bilan", "Nombre de photos: 10", "Galerie - Page 2", "Galerie - Page 3"], []),
            ("long_report", "presentation_generate",
             self.pres("long_report", "report", [], description=words, anonymize=True),
             2, 0, ["Page 1", "Page 1 (suite)"],
             ["Patient: Patient anonymisé", "mot000", "mot299", "Créé avec Zelvio"], ["Zoé"]),
            ("timeline", "presentation_generate",
             self.pres("timeline", "timeline", [{"path": self.red, "date": "d%d" % i}
                                                for i in range(4)], practitionerName="Dr Ève"),
             1, 3, ["Timeline"], ["•", "d0", "d2", "Créé avec Zelvio - Dr Ève"], ["d3"]),
            ("gallery", "presentation_generate",
             self.pres("gallery", "grid_2x2", [{"path": self.red, "label": "L%d" % i}
                                               for i in range(6)], showWatermark=False),
             1, 4, ["Grille"], ["L0", "L3"], ["L4", "Créé avec"]),
            ("pairs", "presentation_generate",
             self.pres("pairs", "before_after_multi", [{"path": self.red}] * 3, anonymize=True),
             1, 3, ["Comparaisons"], ["Patient: Patient", "AVANT", "APRÈS"], ["Zoé"]),
            ("before_after", "presentation_generate",
             self.pres("before_after", "Report",
                       [{"path": self.png, "date": "après", "position": "after"},
                        {"path": self.red, "date": "avant", "position": "before"}],
                       description="Une ligne", cabinetName="Cabinet Ôme"),
             1, 2, ["Avant/Après"], ["Cabinet Ôme", "Description", "Une ligne", "avant", "après"],
             []),
        ]
        for name, cmd, args, pages, images, layers, present, absent in cases:
            with self.subTest(name=name):
                answer = self.bridge.call(cmd, args)
                path = self.out(name)
                if cmd == "presentation_generate":
                    self.assertEqual(answer, {"outputPath": path, "pageCount": pages,
                                              "success": True})
                else:
                    self.assertEqual(answer, path)
                f = pdf_facts(path)
                self.assertEqual(f["check"], 0)
                self.assertEqual(f["pages"], pages)
                self.assertEqual(f["size"], "595.276 x 841.89 pts")
                self.assertEqual(f["layers"], layers)
                self.assertEqual([x[:5] for x in f["fonts"]],
                                 [["Helvetica", "Type", "1", "WinAnsi", "no"],
                                  ["Helvetica-Bold", "Type", "1", "WinAnsi", "no"]])
                self.assertEqual(len(f["images"]), images)
                for img in f["images"]:
                    self.assertIn(img[3:6], (["400", "300", "rgb"], ["200", "200", "rgb"]))
                    self.assertEqual((img[7], img[9]), ("8", "yes"))  # bpc, interp
                for t in present:
                    self.assertIn(t, f["text"])
                for t in absent:
                    self.assertNotIn(t, f["text"])
        self.assertEqual(pdf_facts(self.out("evolution"))["text"].count("•"), 15)
        self.assertEqual(pdf_facts(self.out("report"))["title"], "Bilan")
        self.assertEqual(pdf_facts(self.out("timeline"))["title"], "Évolution")
        self.assertEqual(pdf_facts(self.out("comparison"))["title"], "Suivi é")
        # The after photo is red where it was placed; the missing before photo left white.
        comparison = self.out("comparison")
        self.assertColour(self.colour_at(comparison, 152.5, 200), (255, 0, 0))
        self.assertColour(self.colour_at(comparison, 57.5, 200), (255, 255, 255))
        # The 2x3 grid is 2 columns of 3 rows, filled in reading order: the first photo fails and
        # leaves the first cell empty, the next five fill the others.
        grid = self.out("grid_2x3")
        for cell in range(6):
            x = 15 + (cell % 2) * 92.5 + 43.75
            y = (178, 96, 14)[cell // 2] + 30
            with self.subTest(cell=cell):
                self.assertColour(self.colour_at(grid, x, y),
                                  (255, 255, 255) if cell == 0 else (255, 0, 0))
        # Before/after with positions: the after photo (transparent PNG, blue) is on the right.
        self.assertColour(self.colour_at(self.out("before_after"), 57.5, 215), (255, 0, 0))
        self.assertColour(self.colour_at(self.out("before_after"), 152.5, 225), (0, 0, 255))

    def test_refusals(self):
        one = self.pres("one", "before_after_simple", [{"path": self.red}])
        self.assertEqual(self.error("presentation_preview", one), "2 photos requises pour avant/après")
        self.assertFalse(os.path.exists(self.out("one")))
        nowhere = os.path.join(self.dir, "absent", "x.pdf")
        self.assertTrue(self.error("pdf_export_grid", {
            "config": dict(self.config("x"), outputPath=nowhere), "photos": [],
            "layout": "2x2"}).startswith("Erreur création fichier: "))
        self.assertFalse(os.path.exists(nowhere))
        c0 = {"patientName": "p", "showDates": True, "showWatermark": True, "anonymize": False}
        cases = [
            ("pdf_export_evolution",
             {"config": self.config("bad"), "photos": [],
              "sessions": [{"date": "d", "photoCount": 2.5}]}, "sessions",
             "invalid type: floating point `2.5`, expected i32"),
            ("pdf_export_evolution",
             {"config": self.config("bad"), "photos": [],
              "sessions": [{"date": "d", "photoCount": 3000000000}]}, "sessions",
             "invalid value: integer `3000000000`, expected i32"),
            ("pdf_export_evolution",
             {"config": self.config("bad"), "photos": [], "sessions": [["d", 1]]}, "sessions",
             "invalid length 2, expected struct PdfSessionSummary with 3 elements"),
            ("presentation_generate",
             {"input": {"presentationType": "x", "photos": {}, "outputPath": "o",
                        "config": c0}}, "input",
             "invalid type: map, expected a sequence"),
            ("presentation_generate",
             {"input": ["x", [], ["t", "p", None, None, None, None, None, True, True], "o"]},
             "input", "invalid length 9, expected struct PresentationConfig with 10 elements"),
            ("presentation_generate",
             {"input": {"presentationType": "x", "photos": [{"path": "p", "label": 5}],
                        "outputPath": "o", "config": c0}}, "input",
             "invalid type: integer `5`, expected a string"),
        ]
        for cmd, args, key, reason in cases:
            with self.subTest(reason=reason):
                self.assertEqual(self.error(cmd, args),
                                 "invalid args `%s` for command `%s`: %s" % (key, cmd, reason))
        self.assertFalse(os.path.exists(self.out("bad")))
        # A document replaces the file in place by a rename: nothing half-written stays behind.
        with open(self.out("again"), "wb") as f:
            f.write(b"old")
        self.bridge.call("pdf_export_grid", {"config": self.config("again"), "photos": [], "layout": ""})
        self.assertEqual(pdf_facts(self.out("again"))["pages"], 1)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".tmp")], [])

    def test_html_preview_and_final_refusal(self):
        first = self.bridge.call("pdf_preview_generate", {"html": "ab", "css": "c"})
        self.assertEqual(first.split("\n"), [
            "<!DOCTYPE html>", "<html>", "<head>", '<meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            "<style>c</style>", "</head>", "<body>ab</body>", "</html>"])
        # Same key (the digest of "abc"): the remembered document comes back.
        self.assertEqual(self.bridge.call("pdf_preview_generate", {"html": "a", "css": "bc"}), first)
        other = self.bridge.call("pdf_preview_generate", {"html": "x", "css": ""})
        self.assertIn("<body>x</body>", other)
        self.assertEqual(self.error("pdf_export_final", {"html": "", "css": "", "outputPath": "/tmp/x.pdf",
                                                         "footerTemplate": None}),
                         "Export PDF de présentation patient désactivé : moteur retiré (dépendance "
                         "GPL). Feature en pause — voir TODO(pdf-presentation) dans pdf_engine.")
        self.assertEqual(self.error("pdf_export_final", {"html": "", "css": ""}),
                         "invalid args `outputPath` for command `pdf_export_final`: command "
                         "pdf_export_final missing required key outputPath")

    def error(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.bridge.call(cmd, args)
        return str(e.exception)


if __name__ == "__main__":
    unittest.main()
