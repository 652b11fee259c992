"""Saved sign-ins, keyboard shortcuts and the PDF settings, through the real program's bridge."""
import json
import os
import re
import shutil
import tempfile
import unittest

from zelvio_client import App, CommandError

PASSWORD = "Tr3s-Secret-Mot-de-Passe"
OLD_PASSWORD = "Ancien-En-Clair-42"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def files_holding(root, text):
    """Every regular file under root whose bytes contain text."""
    needle = text.encode()
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(path)
    return found


class SavedCredentials(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-cred-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.store = os.path.join(self.root, "home", ".config", "fr.zelvio.desktop",
                                  ".credentials.dat")

    def test_sign_ins_are_kept_sealed_across_runs(self):
        # An older store holding a password in the clear.
        os.makedirs(os.path.dirname(self.store))
        with open(self.store, "w") as f:
            json.dump({"old.zelvio.fr": {"email": "old@cabinet.fr", "password": OLD_PASSWORD,
                                         "domain": "old.zelvio.fr"}}, f)

        with App(root=self.root) as app:
            b = app.bridge
            self.assertEqual(b.call("get_credentials", {"domain": "old.zelvio.fr"}),
                             {"email": "old@cabinet.fr", "password": OLD_PASSWORD,
                              "domain": "old.zelvio.fr"})
            self.assertEqual(files_holding(self.root, OLD_PASSWORD), [])

            self.assertIsNone(b.call("get_credentials", {"domain": "app.zelvio.fr"}))
            args = {"domain": "app.zelvio.fr", "email": "a@cabinet.fr", "password": "premier"}
            self.assertIsNone(b.call("save_credentials", args))
            args.update(email="b@cabinet.fr", password=PASSWORD)
            self.assertIsNone(b.call("save_credentials", args))
            self.assertEqual(b.call("get_credentials", {"domain": "app.zelvio.fr"}), args)
            self.assertIsNone(b.call("get_credentials", {"domain": "App.zelvio.fr"}))
            self.assertEqual(sorted(b.call("list_saved_domains")),
                             ["app.zelvio.fr", "old.zelvio.fr"])

            with self.assertRaises(CommandError) as e:
                b.call("save_credentials", {"domain": "x", "email": "y"})
            self.assertIn("missing required key password", str(e.exception))
            with self.assertRaises(CommandError):
                b.call("get_credentials", {"domain": 5})

        # A new process of the same user opens what the first one sealed.
        with App(root=self.root) as app:
            self.assertEqual(app.bridge.call("get_credentials", {"domain": "app.zelvio.fr"}),
                             args)
            log = app.log_text()
        self.assertNotIn("cabinet.fr", log)
        for secret in (PASSWORD, OLD_PASSWORD, "premier"):
            self.assertEqual(files_holding(self.root, secret), [], secret)
        with open(self.store) as f:
            stored = json.load(f)
        self.assertTrue(stored["app.zelvio.fr"]["password"].startswith("zvprot:"))
        self.assertEqual(os.stat(self.store).st_mode & 0o777, 0o600)


def combo(key, ctrl=True, shift=False, alt=False, meta=False):
    return {"ctrl": ctrl, "shift": shift, "alt": alt, "meta": meta, "key": key}


class ShortcutsAndPdfSettings(unittest.TestCase):
    def test_keyboard_shortcuts(self):
        with App() as app:
            b = app.bridge
            path = os.path.join(app.config_dir, "keyboard_shortcuts.json")
            self.assertEqual(b.call("get_keyboard_shortcuts"), [])
            self.assertFalse(os.path.exists(path))

            undo = b.call("create_keyboard_shortcut",
                          {"action": "undo", "description": "", "keys": combo("Z")})
            self.assertRegex(undo["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         r"[0-9a-f]{12}$")
            self.assertRegex(undo["createdAt"],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")
            self.assertEqual(undo["createdAt"], undo["updatedAt"])
            redo = b.call("create_keyboard_shortcut",
                          {"action": "redo", "description": "Rétablir", "keys": combo("z")})

            with self.assertRaises(CommandError) as e:
                b.call("create_keyboard_shortcut",
                       {"action": "x", "description": "", "keys": combo("Z")})
            self.assertEqual(str(e.exception), "Ce raccourci clavier existe déjà")
            before = read_text(path)
            with self.assertRaises(CommandError) as e:
                b.call("create_keyboard_shortcut",
                       {"action": "x", "description": "", "keys": {"ctrl": True, "key": "Q"}})
            self.assertIn("missing field `shift`", str(e.exception))
            with self.assertRaises(CommandError) as e:
                b.call("update_keyboard_shortcut", {"id": redo["id"], "action": "redo",
                                                    "description": "", "keys": combo("Z")})
            self.assertEqual(str(e.exception), "Ce raccourci clavier existe déjà")
            for cmd, args in (("update_keyboard_shortcut", {"id": "inconnu", "action": "a",
                                                            "description": "",
                                                            "keys": combo("Q")}),
                              ("delete_keyboard_shortcut", {"id": "inconnu"})):
                with self.assertRaises(CommandError) as e:
                    b.call(cmd, args)
                self.assertEqual(str(e.exception), "Raccourci non trouvé")
            self.assertEqual(read_text(path), before)

            moved = b.call("update_keyboard_shortcut",
                           {"id": undo["id"], "action": "rotate_left", "description": "Gauche",
                            "keys": combo("L", shift=True)})
            self.assertEqual((moved["id"], moved["createdAt"]), (undo["id"], undo["createdAt"]))
            self.assertEqual(b.call("get_keyboard_shortcuts"), [moved, redo])

            self.assertIsNone(b.call("delete_keyboard_shortcut", {"id": undo["id"]}))
            self.assertIsNone(b.call("delete_keyboard_shortcut", {"id": redo["id"]}))
            self.assertEqual(read_text(path), "[]")

            with open(path, "w") as f:
                f.write("[{\"id\": \"a\"}]")
            with self.assertRaises(CommandError) as e:
                b.call("get_keyboard_shortcuts")
            self.assertTrue(str(e.exception).startswith("Erreur parsing raccourcis: "))

    def test_pdf_export_settings_round_trip(self):
        with App() as app:
            b = app.bridge
            path = os.path.join(app.config_dir, "pdf_export_settings.json")
            self.assertEqual(b.call("get_pdf_export_config"), {
                "cabinetName": "", "practitionerName": "", "lastPatientName": "",
                "logoPath": None, "logoBase64": None, "logoCoverBase64": None,
                "colorPalette": [], "titleTemplate": "Compte-rendu de traitement"})
            self.assertFalse(os.path.exists(path))

            config = {"cabinetName": "Cabinet du Parc", "practitionerName": "Dr Lemaire",
                      "lastPatientName": "Dupont", "logoPath": "logo.png",
                      "colorPalette": ["#0a0b0c", "#ffffff"], "titleTemplate": "Bilan"}
            stored = b.call("update_pdf_export_config", {"config": config})
            expected = dict(config, logoBase64=None, logoCoverBase64=None)
            self.assertEqual(stored, expected)
            self.assertEqual(b.call("get_pdf_export_config"), expected)
            app.wait_log("[zelvio_lib::settings::pdf_export_settings][INFO] "
                         "[PdfExportSettings] Configuration sauvegardée")
            text = read_text(path)
            self.assertEqual(re.findall(r'^  "(\w+)"', text, re.M),
                             ["cabinetName", "practitionerName", "lastPatientName", "logoPath",
                              "logoBase64", "logoCoverBase64", "colorPalette", "titleTemplate"])
            self.assertFalse(text.endswith("\n"))

            bad = dict(config)
            del bad["titleTemplate"]
            with self.assertRaises(CommandError) as e:
                b.call("update_pdf_export_config", {"config": bad})
            self.assertIn("missing field `titleTemplate`", str(e.exception))
            self.assertEqual(read_text(path), text)


if __name__ == "__main__":
    unittest.main()
