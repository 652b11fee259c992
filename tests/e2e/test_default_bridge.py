"""Headless without a named socket, the program listens on its default one, and every
headless run names its socket on standard output."""
import os
import shutil
import stat
import tempfile
import unittest

from zelvio_client import App


def socket_lines(app):
    return [l for l in app.stdout().splitlines() if l.startswith("Zelvio: bridge socket ")]


class DefaultBridgeTest(unittest.TestCase):
    def check_listens(self, app, folder):
        self.assertFalse(app.bridge.call("catalog_is_open"))
        self.assertEqual(socket_lines(app), ["Zelvio: bridge socket " + app.socket_path])
        self.assertEqual(os.path.dirname(app.socket_path), folder)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(app.socket_path).st_mode), 0o600)

    def test_runtime_folder(self):
        with App(default_bridge=True) as app:
            run = app.env["XDG_RUNTIME_DIR"]
            self.assertEqual(app.socket_path, os.path.join(run, "zelvio-bridge.sock"))
            self.check_listens(app, run)

    def test_private_temporary_root_without_a_runtime_folder(self):
        # TMPDIR names a folder of the test's own, so that nothing lands in the shared /tmp.
        tmp = tempfile.mkdtemp(prefix="zelvio-e2e-tmp-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with App(default_bridge=True, env={"XDG_RUNTIME_DIR": None, "TMPDIR": tmp}) as app:
            root = os.path.join(tmp, "zelvio-%d" % os.getuid())
            self.assertEqual(app.socket_path, os.path.join(root, "zelvio-bridge.sock"))
            self.check_listens(app, root)

    def test_named_socket_is_printed_too(self):
        with App() as app:
            self.assertFalse(app.bridge.call("catalog_is_open"))
            self.assertEqual(socket_lines(app), ["Zelvio: bridge socket " + app.socket_path])
        with App(bridge_env=True) as app:
            self.assertFalse(app.bridge.call("catalog_is_open"))
            self.assertEqual(socket_lines(app), ["Zelvio: bridge socket " + app.socket_path])


if __name__ == "__main__":
    unittest.main()
