"""The GPU commands through the real program: on the machine's Vulkan device (Mesa's software
device where there is no GPU) and with no Vulkan driver at all."""
import unittest

from zelvio_client import App, CommandError

CONTEXT_OK = "[GPU] Contexte GPU initialisé avec succès"
CONTEXT_FAILED = "[GPU] Impossible d'initialiser le contexte GPU"


class GpuCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(env={"ZELVIO_VK_VALIDATION": "1"})
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_status_then_init(self):
        # A status command made first creates the context; init_gpu then reuses it.
        status = self.bridge.raw("get_gpu_status", {})
        self.assertEqual(status.get("ok"), {"available": True,
                                            "message": "GPU disponible pour l'accélération"},
                         status)
        self.assertEqual(list(status["ok"].keys()), ["available", "message"])
        self.assertIs(self.bridge.call("check_gpu_available"), True)
        self.assertEqual(self.bridge.call("get_gpu_info"), "GPU disponible")

        # Each call builds a new processor; the pipelines are compiled by the first alone.
        self.assertIs(self.bridge.call("init_gpu"), True)
        self.assertIs(self.bridge.call("init_gpu"), True)
        log = self.app.log_text()
        self.assertEqual(log.count(CONTEXT_OK), 1, log)
        self.assertEqual(log.count("[GPU] pipelines compilés en "), 1, log)
        self.assertIn("[GPU] Adapter: ", log)
        self.assertNotIn(CONTEXT_FAILED, log)
        self.assertNotIn("[GPU] Erreur", log)  # validation layers on: nothing reported

        # restart_app's state is the one init_gpu filled: it still answers after the swap.
        self.assertIs(self.bridge.call("check_gpu_available"), True)


class NoGpuTest(unittest.TestCase):
    def test_without_a_vulkan_driver(self):
        app = App(env={"VK_ICD_FILENAMES": "/nonexistent/no_icd.json",
                       "VK_DRIVER_FILES": "/nonexistent/no_icd.json"})
        try:
            b = app.bridge
            self.assertIs(b.call("check_gpu_available"), False)
            self.assertEqual(b.call("get_gpu_info"), "GPU non disponible")
            self.assertEqual(b.call("get_gpu_status"),
                             {"available": False, "message": "Fallback CPU - GPU non disponible"})
            for _ in range(2):
                with self.assertRaises(CommandError) as e:
                    b.call("init_gpu")
                self.assertEqual(str(e.exception), "Impossible d'initialiser le GPU")
            log = app.log_text()
            # One attempt for the whole process, however many callers.
            self.assertEqual(log.count(CONTEXT_FAILED), 1, log)
            self.assertNotIn(CONTEXT_OK, log)
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main()
