"""The phone and tablet server moved by ZELVIO_MOBILE_SERVER_BIND: the pairing QR and the
mobile reception's answer name the port it listens on, in a network namespace of the test's own."""
import json
import os
import tempfile
import time
import unittest

import mobile_fixtures as mf

IN_NETNS = mf.enter_namespace()


def health(port):
    status, _, body = mf.request_on(port, "GET", "/health")
    return status, body


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class MovedPort(unittest.TestCase):
    def test_qr_and_reception_name_the_listening_port(self):
        fixed = mf.free_port()
        # ":0" lets the system choose: only the bound socket knows the port then.
        for bind, want in (("127.0.0.1:%d" % fixed, fixed), ("127.0.0.1:0", None)):
            with self.subTest(bind):
                app = mf.started_app(env={"ZELVIO_MOBILE_SERVER_BIND": bind})
                self.addCleanup(app.stop)
                deadline = time.time() + 120
                while True:
                    qr = json.loads(app.bridge.call("remote_pairing_create")["qr"])
                    try:
                        if health(qr["p"]) == (200, b'{"success":true}'):
                            break
                    except OSError:
                        pass
                    self.assertLess(time.time(), deadline, qr)
                    time.sleep(0.1)
                port = qr["p"]
                if want is not None:
                    self.assertEqual(port, want)
                self.assertNotEqual(port, mf.PORT)
                catalog = os.path.join(app.root, "Catalogue")
                app.bridge.call("catalog_create", {"params": {"path": catalog}}, timeout=120)
                answer = app.bridge.call("ingest_start_server", {
                    "method": "mobile", "sessionId": "s1", "patientId": "p1"})
                self.assertEqual((answer["method"], answer["port"]), ("mobile", port))
                # Asked again while running, it describes the same reception.
                again = app.bridge.call("ingest_start_server", {
                    "method": "mobile", "sessionId": "s1", "patientId": "p1"})
                self.assertEqual(again["port"], port)
                app.stop()


if __name__ == "__main__":
    unittest.main()
