"""A tablet's pairing window on the program's one clock: stamped and aged by the time the test
clock file gives, so that ten minutes pass in one step."""
import calendar
import json
import os
import shutil
import tempfile
import time
import unittest

import mobile_fixtures as mf
from tablet_fixtures import Tablet

IN_NETNS = mf.enter_namespace()

START = calendar.timegm((2031, 3, 14, 8, 0, 0)) + 0.5


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class PairingWindow(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvio-e2e-pairing-clock-")
        self.clock = os.path.join(self.root, "horloge")
        self.set(START)
        self.app = mf.server_app(env={"ZELVIO_TEST_CLOCK_FILE": self.clock})
        self.addCleanup(shutil.rmtree, self.root, True)
        self.addCleanup(self.app.stop)

    def set(self, t):
        with open(self.clock + ".part", "w") as f:
            f.write("%.3f\n" % t)
        os.replace(self.clock + ".part", self.clock)

    def status_at(self, t, token):
        self.set(t)
        tablet = Tablet(token=token)
        try:
            return tablet.status
        finally:
            tablet.close()

    def test_window_is_measured_by_the_program_clock(self):
        answer = self.app.bridge.call("remote_pairing_create")
        self.assertEqual(answer["expiresAt"][:19], "2031-03-14T08:10:00")
        token = json.loads(answer["qr"])["t"]
        # Opened without a hello, the pairing stays pending.
        self.assertEqual(self.status_at(START + 600, token), 101)
        self.assertEqual(self.status_at(START + 601, token), 401)


if __name__ == "__main__":
    unittest.main()
