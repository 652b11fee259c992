"""The set-up shared by the tests of a source kept until its picture is on disk (the FTP
hand-off, the hot folder): a private program whose releases of sources are written, in order, to
a file the test reads."""
import os
import shutil
import signal
import tempfile
import time
import unittest

from zelvio_client import App, held


class KeptSourceCase(unittest.TestCase):
    prefix = "zelvio-e2e-kept-"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=self.prefix)
        self.catalog = os.path.join(self.root, "Catalogue")
        self.steps = os.path.join(self.root, "release-steps.txt")
        self.app = None

    def tearDown(self):
        if self.app:
            self.app.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def app_env(self):
        return {}

    def start_app(self, slow_ms=0):
        env = dict(self.app_env(), ZELVIO_TEST_RELEASE_STEPS=self.steps)
        if slow_ms:
            env["ZELVIO_TEST_SLOW_FILE_STEP_MS"] = str(slow_ms)
        self.app = App(root=os.path.join(self.root, "app"), env=env)
        return self.app.bridge

    def kill(self):
        self.app.proc.send_signal(signal.SIGKILL)
        self.app.proc.wait(10)
        self.app.bridge.close()

    def wait_for(self, pred, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if held(pred):
                return
            time.sleep(0.1)
        self.fail(what)

    def originals_placed(self):
        return [f for d, _, files in os.walk(os.path.join(self.catalog, "media"))
                if os.path.basename(d) == "raw" for f in files]

    def release_steps(self):
        """(step, path) in the order the program took them: each sync of a file (sync) or a
        folder (sync-dir), each removal of a handed-over source (remove)."""
        with open(self.steps) as f:
            return [tuple(line.rstrip("\n").split("\t")) for line in f]

    def assert_kept_before_removed(self, raw, source):
        """The source went once, after the copy the row names was synced and then its folder."""
        steps = self.release_steps()
        removed = [i for i, s in enumerate(steps) if s == ("remove", source)]
        self.assertEqual(len(removed), 1, steps)
        before = steps[:removed[0]]
        self.assertIn(("sync", raw), before, "the copy is not synced before its source goes")
        synced = before.index(("sync", raw))
        self.assertIn(("sync-dir", os.path.dirname(raw)), before[synced + 1:],
                      "the copy's folder is not synced between the copy and the removal")
