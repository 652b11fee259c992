"""The logo colour and logo image commands, through the real program; images made and read back
with Pillow."""
import base64
import io
import os
import unittest

from PIL import Image

from zelvio_client import App, CommandError


class ExportLogosTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def save(self, image, name):
        path = os.path.join(self.app.root, name)
        image.save(path, format="PNG")
        return path

    def colors(self, image):
        return self.bridge.call("extract_logo_colors", {"logoPath": self.save(image, "logo.png")})

    def decode_url(self, url):
        self.assertTrue(url.startswith("data:image/png;base64,"), url[:40])
        return Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1], validate=True)))

    def test_dominant_colours(self):
        transparent = Image.new("RGBA", (40, 40), (0, 0, 0, 0))
        black_on_clear = transparent.copy()
        black_on_clear.paste((0, 0, 0, 255), (10, 10, 30, 30))
        black_on_white = Image.new("RGB", (40, 40), (255, 255, 255))
        black_on_white.paste((0, 0, 0), (10, 10, 30, 30))
        reds = Image.new("RGB", (90, 30), (255, 0, 0))
        reds.paste((200, 0, 0), (60, 0, 90, 30))
        six = Image.new("RGB", (96, 64))
        for i, c in enumerate([(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]):
            six.paste(c, (16 * i, 0, 16 * i + 16, 64))
        alpha127 = Image.new("RGBA", (64, 64), (255, 0, 0, 127))
        alpha128 = Image.new("RGBA", (64, 64), (255, 0, 0, 128))
        cases = [
            (transparent, ["#1a3c5e"]),
            (black_on_clear, ["#1a3c5e"]),
            (black_on_white, ["#e0e0e0"]),
            (reds, ["#e00000"]),
            (alpha127, ["#1a3c5e"]),
            (alpha128, ["#e00000"]),
        ]
        for image, want in cases:
            with self.subTest(image=image.size, mode=image.mode, want=want):
                self.assertEqual(self.colors(image), want)
        got = self.colors(six)
        self.assertEqual(len(got), 5)
        self.assertTrue(set(got) <= {"#e00000", "#00e000", "#0000e0", "#e0e000", "#00e0e0", "#e000e0"}, got)

    def test_logo_to_base64_scales_down_only(self):
        for size, max_height, want in [((400, 200), 120, (240, 120)), ((300, 90), 120, (300, 90)),
                                       ((1000, 333), 16, (48, 16))]:
            with self.subTest(size=size):
                path = self.save(Image.new("RGBA", size, (10, 200, 30, 255)), "scaled.png")
                url = self.bridge.call("logo_to_base64", {"logoPath": path, "maxHeight": max_height})
                image = self.decode_url(url)
                self.assertEqual(image.size, want)
                self.assertEqual(image.mode, "RGBA")
        path = self.save(Image.new("RGB", (10, 10)), "zero.png")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("logo_to_base64", {"logoPath": path, "maxHeight": 0})
        self.assertEqual(str(e.exception), "Erreur encodage PNG: image vide")

    def test_file_names_and_payloads(self):
        png = io.BytesIO()
        Image.new("RGB", (200, 100), (26, 60, 94)).save(png, format="PNG")
        txt = os.path.join(self.app.root, "logo.txt")
        with open(txt, "wb") as f:
            f.write(png.getvalue())
        with self.assertRaises(CommandError) as e:
            self.bridge.call("extract_logo_colors", {"logoPath": txt})
        self.assertTrue(str(e.exception).startswith("Erreur chargement image: "), str(e.exception))
        with self.assertRaises(CommandError) as e:
            self.bridge.call("extract_logo_colors", {"logoPath": os.path.join(self.app.root, "none.png")})
        self.assertTrue(str(e.exception).startswith("Erreur chargement image: "), str(e.exception))

        payload = base64.b64encode(png.getvalue()).decode()
        for text in (payload, "data:image/png;base64," + payload, "data:x/y," + payload):
            answer = self.bridge.call("process_logo_base64", {"imageBase64": text})
            self.assertEqual(list(answer), ["colors", "footerBase64", "coverBase64"])
            self.assertEqual(answer["colors"], ["#002040"])  # (26, 60, 94) quantised
            self.assertEqual(self.decode_url(answer["footerBase64"]).size, (32, 16))
            self.assertEqual(self.decode_url(answer["coverBase64"]).size, (200, 100))
        for text, prefix in [(payload[:40] + "\n" + payload[40:], "Erreur décodage base64: "),
                             (payload + "=", "Erreur décodage base64: "),
                             ("data:image/png;base64,", "Erreur chargement image: ")]:
            with self.subTest(prefix=prefix):
                with self.assertRaises(CommandError) as e:
                    self.bridge.call("process_logo_base64", {"imageBase64": text})
                self.assertTrue(str(e.exception).startswith(prefix), str(e.exception))


if __name__ == "__main__":
    unittest.main()
