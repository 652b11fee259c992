"""The white-balance and LUT commands of the adjustment model, through the real program."""
import os
import unittest

from zelvio_client import App, CommandError


class GpuModelCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def write(self, name, text):
        path = os.path.join(self.app.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_wb_from_legacy(self):
        self.assertEqual(
            self.bridge.call("wb_from_legacy", {"temperature": 50, "tint": 0, "shotKelvin": 5000}),
            {"kelvin": 10900, "tint": -36, "shotKelvin": 5000})
        # Without (or with a null) shotKelvin the as-shot kelvin is 5000.
        self.assertEqual(
            self.bridge.call("wb_from_legacy", {"temperature": 0, "tint": 50, "shotKelvin": None}),
            {"kelvin": 5000, "tint": 24, "shotKelvin": 5000})
        with self.assertRaises(CommandError) as e:
            self.bridge.call("wb_from_legacy", {"temperature": "50", "tint": 0})
        self.assertEqual(str(e.exception),
                         "invalid args `temperature` for command `wb_from_legacy`: "
                         "invalid type: string \"50\", expected f64")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("wb_from_legacy", {"temperature": 0})
        self.assertIn("missing required key tint", str(e.exception))

    def test_wb_pick_neutral(self):
        wb = [5000, 0, 5000]
        self.assertEqual(
            self.bridge.call("wb_pick_neutral", {"r": 200, "g": 180, "b": 150, "wb": wb}),
            {"kelvin": 1300, "tint": -10, "shotKelvin": 5000})
        self.assertEqual(
            self.bridge.call("wb_pick_neutral",
                             {"r": 128, "g": 128, "b": 128, "temperature": 0, "tint": 0,
                              "shotKelvin": 6000}),
            {"kelvin": 6000, "tint": 0, "shotKelvin": 6000})
        with self.assertRaises(CommandError) as e:
            self.bridge.call("wb_pick_neutral", {"r": 0, "g": 128, "b": 128, "wb": wb})
        self.assertEqual(str(e.exception), "Couleur inexploitable pour la balance des blancs")

    def test_load_and_parse_lut(self):
        lines = ["TITLE \"gris\"", "# a 2-point cube", "LUT_3D_SIZE 2"]
        for b in (0, 1):
            for g in (0, 1):
                for r in (0, 1):
                    lines.append("%d.0 %d.0 %d.0" % (r, g, b))
        good = self.write("identite.cube", "\n".join(lines) + "\n")
        self.assertEqual(self.bridge.call("load_and_parse_lut", {"path": good}),
                         {"size": 2, "path": good})
        bad = self.write("casse.cube", "LUT_3D_SIZE 2\n1 2\n")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("load_and_parse_lut", {"path": bad})
        self.assertEqual(str(e.exception),
                         "Erreur lors du chargement de la LUT: Invalid data line on line 2: "
                         "'1 2'. Expected 3 float values, found 2")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("load_and_parse_lut", {"path": self.write("lut.txt", "")})
        self.assertEqual(str(e.exception),
                         "Erreur lors du chargement de la LUT: Unsupported LUT file format: txt")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("load_and_parse_lut", {})
        self.assertIn("missing required key path", str(e.exception))


if __name__ == "__main__":
    unittest.main()
