"""The four settings files of the configuration folder, driven through the real program."""
import json
import os
import shutil
import tempfile
import unittest

from zelvio_client import App, CommandError


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class SettingsFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-settings-")
        # A file left in the former per-user folder, copied at the first start.
        cls.old_pdf = os.path.join(cls.root, "home", ".config", "zelvio",
                                   "pdf_export_settings.json")
        write(cls.old_pdf, '{"ancien": true}')
        cls.app = App(root=cls.root, env={"ZELVIO_SCREEN_SIZE": "2560x1440"})
        try:
            cls.bridge = cls.app.bridge
            # Other tests rewrite the proxy file: keep what the start-up task wrote.
            cls.app.wait_log("[Setup] Config proxy alignée: Balanced @ 2560px Q85")
            cls.proxy_at_start = read(os.path.join(cls.app.config_dir, "proxy_settings.json"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.app.config_dir, name)

    def test_startup_aligns_the_proxy_with_the_screen(self):
        log = self.app.log_text()
        self.assertIn("[zelvio_lib][INFO] [Setup] Initialisation config proxy (alignement écran)...",
                      log)
        self.assertIn("[zelvio_lib::settings::proxy_settings][INFO] [ProxySettings] Premier "
                      "lancement → proxy auto 2560px (écran 2560x1440)", log)
        self.assertEqual(self.proxy_at_start,
                         '{\n  "preset": "balanced",\n  "proxyMaxSize": 2560,\n'
                         '  "proxyQuality": 85,\n  "autoDetect": true,\n'
                         '  "detectedScreenResolution": [\n    2560,\n    1440\n  ],\n'
                         '  "exportSource": "auto"\n}')
        self.assertEqual(read(self.path("pdf_export_settings.json")), '{"ancien": true}')
        self.assertTrue(os.path.exists(self.old_pdf))

    def test_proxy_commands(self):
        balanced = {"preset": "balanced", "proxyMaxSize": 2560, "proxyQuality": 85,
                    "autoDetect": True, "detectedScreenResolution": [2560, 1440],
                    "exportSource": "auto"}
        self.assertEqual(self.bridge.call("get_proxy_config"), balanced)

        custom = dict(balanced, preset="custom", proxyMaxSize=3000, proxyQuality=90,
                      autoDetect=False, exportSource="proxy")
        for bad, text in ((dict(custom, proxyMaxSize=0), "Taille de proxy invalide: 0"),
                          (dict(custom, proxyQuality=150),
                           "Qualité de proxy invalide: 150 (attendu 1 à 100)")):
            with self.assertRaises(CommandError) as e:
                self.bridge.call("update_proxy_config", {"config": bad})
            self.assertEqual(str(e.exception), text)
        with self.assertRaises(CommandError) as e:
            self.bridge.call("update_proxy_config", {"config": dict(custom, preset="Custom")})
        self.assertTrue(str(e.exception).startswith(
            "invalid args `config` for command `update_proxy_config`: unknown variant `Custom`"),
            str(e.exception))
        self.assertEqual(json.loads(read(self.path("proxy_settings.json"))), balanced)

        self.assertEqual(self.bridge.call("update_proxy_config", {"config": custom}), custom)
        self.app.wait_log("[ProxySettings] Configuration sauvegardée: Custom")
        # The start-up alignment leaves a custom record alone.
        self.assertEqual(self.bridge.call("startup_align_proxy"), custom)
        self.assertEqual(json.loads(read(self.path("proxy_settings.json"))), custom)
        self.assertEqual(self.bridge.call("detect_and_recommend_proxy_settings"), balanced)
        self.assertEqual(self.bridge.call("get_proxy_config"), balanced)

    def test_ui_settings(self):
        self.assertEqual(self.bridge.call("get_ui_settings"), {"splashForeground": True})
        self.assertFalse(os.path.exists(self.path("ui_settings.json")))
        self.assertEqual(self.bridge.call("update_ui_settings",
                                          {"settings": {"splashForeground": False}}),
                         {"splashForeground": False})
        self.assertEqual(read(self.path("ui_settings.json")), '{\n  "splashForeground": false\n}')
        self.app.wait_log("[zelvio_lib::settings::ui_settings][INFO] [UiSettings] "
                          "splash_foreground = false")
        self.assertEqual(self.bridge.call("get_ui_settings"), {"splashForeground": False})
        with self.assertRaises(CommandError) as e:
            self.bridge.call("update_ui_settings", {"settings": {"splashForeground": "no"}})
        self.assertTrue(str(e.exception).startswith("invalid args `settings`"), str(e.exception))
        # A missing key is true.
        self.assertEqual(self.bridge.call("update_ui_settings", {"settings": {}}),
                         {"splashForeground": True})

    def test_capture_settings_keep_the_keys_not_given(self):
        defaults = {"orientationOverride": {"mode": "Auto"}, "applyToFtp": True,
                    "applyToCcapi": True, "lastAcquisitionMethod": None,
                    "hotfolderWatchPath": None}
        self.assertEqual(self.bridge.call("get_capture_settings"), defaults)
        self.assertFalse(os.path.exists(self.path("capture_settings.json")))

        full = {"orientationOverride": {"mode": "Force", "value": 6}, "applyToFtp": False,
                "applyToCcapi": True, "lastAcquisitionMethod": "nikon",
                "hotfolderWatchPath": "/srv/entrée"}
        self.assertEqual(self.bridge.call("update_capture_settings", {"settings": full}), full)
        self.assertEqual(read(self.path("capture_settings.json")),
                         '{\n  "orientationOverride": {\n    "mode": "Force",\n    "value": 6\n'
                         '  },\n  "applyToFtp": false,\n  "applyToCcapi": true,\n'
                         '  "lastAcquisitionMethod": "nikon",\n'
                         '  "hotfolderWatchPath": "/srv/entrée"\n}')

        # What the orientation selector sends.
        partial = {"orientationOverride": {"mode": "RotateFromExif", "value": 90},
                   "applyToFtp": True, "applyToCcapi": False}
        expected = dict(full, **partial)
        self.assertEqual(self.bridge.call("update_capture_settings", {"settings": partial}),
                         expected)
        self.assertEqual(json.loads(read(self.path("capture_settings.json"))), expected)
        self.assertEqual(self.bridge.call("get_capture_settings"), expected)

        with self.assertRaises(CommandError) as e:
            self.bridge.call("update_capture_settings",
                             {"settings": dict(partial, orientationOverride={"mode": "auto"})})
        self.assertTrue(str(e.exception).startswith(
            "invalid args `settings` for command `update_capture_settings`: unknown variant "
            "`auto`"), str(e.exception))

        write(self.path("capture_settings.json"), "")
        with self.assertRaises(CommandError) as e:
            self.bridge.call("get_capture_settings")
        self.assertTrue(str(e.exception).startswith("Erreur parse capture_settings: "))

    def test_vdds_settings(self):
        defaults = {"autoSend": True, "autoSendMoment": "eachPhoto", "resendEdited": False,
                    "showSendButton": True, "sendExcluded": [], "scenarioMirrorEnabled": False,
                    "scenarioMirrorDir": None}
        self.assertEqual(self.bridge.call("get_vdds_settings"), defaults)
        self.assertFalse(os.path.exists(self.path("vdds_settings.json")))

        given = {"autoSend": False, "autoSendMoment": "sessionExit",
                 "sendExcluded": ["Dentix", "Ortho"], "scenarioMirrorEnabled": True,
                 "scenarioMirrorDir": "   "}
        stored = dict(defaults, **given)  # left-out keys take their defaults
        self.assertEqual(self.bridge.call("update_vdds_settings", {"settings": given}), stored)
        self.assertEqual(read(self.path("vdds_settings.json")),
                         '{\n  "autoSend": false,\n  "autoSendMoment": "sessionExit",\n'
                         '  "resendEdited": false,\n  "showSendButton": true,\n'
                         '  "sendExcluded": [\n    "Dentix",\n    "Ortho"\n  ],\n'
                         '  "scenarioMirrorEnabled": true,\n  "scenarioMirrorDir": "   "\n}')
        self.app.wait_log("[VddsSettings] envoi auto = false (SessionExit), renvoi des retouches "
                          "= false, bouton = true, exclus = 2, miroir du scénario = activé "
                          "(aucun dossier)")
        self.assertEqual(self.bridge.call("get_vdds_settings"), stored)
        with self.assertRaises(CommandError):
            self.bridge.call("update_vdds_settings", {"settings": {"autoSendMoment": "EachPhoto"}})

        # A damaged file must not leave automatic sending on.
        write(self.path("vdds_settings.json"), '{"autoSend": true,')
        self.assertEqual(self.bridge.call("get_vdds_settings"), dict(defaults, autoSend=False))
        self.app.wait_log("[zelvio_lib::settings::vdds_settings][WARN] [VddsSettings] " +
                          self.path("vdds_settings.json") + " illisible (")


if __name__ == "__main__":
    unittest.main()
