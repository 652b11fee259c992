"""Every command of the application shell answers through the bridge of the real program."""
import unittest

import zelvio_client

SHELL_COMMANDS = [
    "close_splashscreen", "create_keyboard_shortcut", "delete_keyboard_shortcut",
    "detect_and_recommend_proxy_settings", "disk_space_status", "get_capture_settings",
    "get_credentials", "get_keyboard_shortcuts", "get_pdf_export_config", "get_proxy_config",
    "get_startup_deeplink", "get_system_info", "get_ui_settings", "get_vdds_settings",
    "list_saved_domains", "log_from_frontend", "open_in_explorer", "open_log_dir", "path_exists",
    "perf_take", "restart_app", "save_credentials", "startup_align_proxy",
    "update_capture_settings", "update_keyboard_shortcut", "update_pdf_export_config",
    "update_proxy_config", "update_ui_settings", "update_vdds_settings",
]


class ShellCommandsTest(unittest.TestCase):
    def test_every_shell_command_is_registered(self):
        self.assertEqual(len(SHELL_COMMANDS), 29)
        with zelvio_client.App(env={"ZELVIO_SCREEN_SIZE": "1920x1080"}) as app:
            for name in SHELL_COMMANDS:
                if name == "restart_app":
                    continue  # would end this process; driven in test_system_and_restart
                with self.subTest(command=name):
                    msg = app.bridge.raw(name, {})
                    self.assertNotEqual(msg.get("err"), "Command %s not found" % name)

    def test_perf_take_answers_and_empties_the_table(self):
        with zelvio_client.App() as app:
            first = app.bridge.call("perf_take")
            self.assertIsInstance(first, dict)
            self.assertEqual(app.bridge.call("perf_take"), {})


if __name__ == "__main__":
    unittest.main()
