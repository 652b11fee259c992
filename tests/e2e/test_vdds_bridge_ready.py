"""How the bridge program finds a running application, or starts one and waits for its
catalogue, before a level 4 call: the situations it logs, and a bridge file whose port another
user holds."""
import os
import re
import shutil
import socket
import subprocess
import threading
import unittest

from vdds_fixtures import Bridge
from vdds_standin import StandIn

CRLF = "\r\n"
EXPORT = CRLF.join(["[MMOIDS]", "COUNT=1", "MMOID1=ZELVIO41"]) + CRLF
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")

# Listens on a loopback port as another user, and says so for each connection it gets.
FOREIGN = """
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); print("accepted", flush=True); c.close()
"""


class Ready(unittest.TestCase):
    def setUp(self):
        self.b = Bridge()
        self.s = StandIn(self.b.data)
        self.s.exportable = {"ZELVIO41"}

    def tearDown(self):
        self.s.close()
        self.b.close()

    def publish_after_launch(self, **publish):
        """Once the application stand-in has been started, and a second later, the bridge
        answers."""
        def later():
            if self.b.launched(timeout=60) is not None:
                threading.Event().wait(1.0)
                self.s.publish(**publish)
        t = threading.Thread(target=later, daemon=True)
        t.start()
        return t

    def export(self):
        path = self.b.write("x.ini", EXPORT)
        rc, err = self.b.run(path, timeout=120)
        self.assertEqual(rc, 0, err)
        return self.b.read(path).decode("cp1252"), [m for l, m in self.b.log_entries()
                                                   if l == "info"]

    def assert_ready(self, answer, info, suffix):
        self.assertIn("ERRORLEVEL=0" + CRLF, answer)
        ready = [m for m in info if m.startswith("application prête")]
        self.assertEqual(len(ready), 1, info)
        self.assertRegex(ready[0], r"^application prête \(catalogue ouvert\) en \d+ ms" +
                         re.escape(suffix) + "$")

    def test_started_when_no_bridge_file_or_a_stale_one(self):
        for stale in (False, True):
            with self.subTest(stale=stale):
                self.b.forget_launch()
                bridge_file = os.path.join(self.b.data, "fr.zelvio.desktop", "vdds-bridge.json")
                if os.path.exists(bridge_file):
                    os.remove(bridge_file)
                if stale:
                    # The port of an application that has ended: nobody listens there.
                    gone = socket.socket()
                    gone.bind(("127.0.0.1", 0))
                    self.s.publish(port=gone.getsockname()[1])
                    gone.close()
                t = self.publish_after_launch()
                answer, info = self.export()
                t.join()
                self.assertIn("pas de fichier de pont : lancement de l'application", info)
                self.assert_ready(answer, info, " après lancement")
                self.assertEqual(self.b.launched(), (self.b.app_dir, []))
                open(self.b.log_path, "w").close()

    def test_wrong_token_starts_the_application(self):
        self.s.publish(token="b" * 64)
        t = self.publish_after_launch()
        answer, info = self.export()
        t.join()
        self.assertIn("pont VDDS injoignable (application fermée ?) : lancement", info)
        self.assert_ready(answer, info, " après lancement")
        self.assertEqual(self.s.routes()[0], "/health")  # answered 401

    def test_open_application_waited_for_without_a_start(self):
        self.s.catalog_open = False
        self.s.publish()

        def open_catalogue():
            while not self.s.routes():
                threading.Event().wait(0.05)
            self.s.catalog_open = True
        t = threading.Thread(target=open_catalogue, daemon=True)
        t.start()
        answer, info = self.export()
        t.join()
        self.assertIn("pont joignable, catalogue pas encore ouvert : attente", info)
        self.assert_ready(answer, info, "")
        self.assertIsNone(self.b.launched(timeout=0.2))

    @unittest.skipUnless(shutil.which("setpriv") and os.getuid() == 0,
                         "needs setpriv and the right to take another uid")
    def test_port_of_another_user_is_no_bridge(self):
        foreign = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PYTHON, "-c",
             FOREIGN], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/", text=True)
        try:
            port = int(foreign.stdout.readline())
            self.s.publish(port=port)
            t = self.publish_after_launch()
            answer, info = self.export()
            t.join()
        finally:
            foreign.kill()
            out, _ = foreign.communicate(timeout=30)
        self.assertEqual(out, "")  # never called: the token never reached it
        self.assertIn("pas de fichier de pont : lancement de l'application", info)
        self.assert_ready(answer, info, " après lancement")


if __name__ == "__main__":
    unittest.main()
