"""The port 9001 server's routes, in a network namespace of the test's own."""
import json
import socket
import subprocess
import time
import unittest

import mobile_fixtures as mf
from mobile_fixtures import request

IN_NETNS = mf.enter_namespace()


def declared_upload(length):
    """A POST /upload that declares `length` bytes and sends none of them."""
    s = socket.create_connection(("127.0.0.1", mf.PORT), timeout=60)
    try:
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\n"
                  b"Content-Length: %d\r\n\r\n" % length)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length_line = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
        n = int(length_line[0].split(b":")[1]) if length_line else 0
        while len(rest) < n:
            rest += s.recv(4096)
        return int(head.split(b" ")[1]), rest
    finally:
        s.close()


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = mf.server_app()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_health_and_status_answer_their_envelopes(self):
        status, headers, body = request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"success":true}'))
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["access-control-allow-origin"], "*")
        status, _, body = request("GET", "/status", host=mf.ADDRESS)
        self.assertEqual((status, body), (200, b'{"success":true,"data":{"isConnected":false}}'))

    def test_wrong_methods_and_unknown_paths(self):
        for method, path, expected in (("POST", "/status", 405), ("GET", "/upload", 405),
                                       ("DELETE", "/health", 405), ("GET", "/nowhere", 404),
                                       ("GET", "/remote/nowhere", 404), ("GET", "/remote/photo/x/y", 404),
                                       # The tablet routes are merged in: no upgrade, no token.
                                       ("GET", "/remote/ws", 400), ("GET", "/remote/photo/x", 401)):
            with self.subTest(method=method, path=path):
                self.assertEqual(request(method, path)[0], expected)

    def test_preflight_allows_any_origin_method_and_header(self):
        status, headers, _ = request("OPTIONS", "/upload", headers={
            "Origin": "http://phone.local", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "x-custom"})
        self.assertEqual(status, 200)
        for h in ("allow-origin", "allow-methods", "allow-headers"):
            self.assertEqual(headers["access-control-" + h], "*", h)

    def test_the_body_limit_is_judged_on_the_declared_length(self):
        self.assertEqual(declared_upload(52428801), (413, b"length limit exceeded"))
        # At the limit the handler runs: without a capture session it refuses, body unread.
        status, body = declared_upload(52428800)
        self.assertEqual(status, 409)
        self.assertEqual(json.loads(body), {"success": False,
                                            "error": "Aucune session de capture en cours sur ce poste"})

    def test_a_request_that_is_no_upgrade_is_refused_on_ws(self):
        self.assertEqual(request("GET", "/ws")[0], 400)
        self.assertNotIn("Nouvelle connexion WebSocket", self.app.log_text())


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class PortTaken(unittest.TestCase):
    def test_the_start_fails_once_and_the_commands_still_work(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # over earlier TIME_WAITs only
        holder.bind(("0.0.0.0", mf.PORT))
        holder.listen()
        try:
            with mf.started_app() as app:
                app.wait_log("[Setup] Erreur serveur WebSocket: Impossible de bind sur 0.0.0.0:9001: ",
                             timeout=120)
                log = app.log_text()
                self.assertLess(log.index("[Setup] Démarrage du serveur WebSocket sur le port 9001..."),
                                log.index("[MobileServer] Serveur HTTP+WebSocket démarré sur 0.0.0.0:9001"))
                self.assertLess(log.index("démarré sur 0.0.0.0:9001"), log.index("Impossible de bind"))
                self.assertIsNone(app.bridge.call("mobile_set_pairing_allowed", {"allowed": True}))
                app.wait_log("[MobileServer] Appairage mobile: autorisé (onglet capture + mobile)")
                self.assertEqual(log.count("Impossible de bind"), 1)
        finally:
            holder.close()


def ended_after(s, limit=10.0):
    """Seconds until the server ends the connection, which sends nothing more."""
    start = time.monotonic()
    s.settimeout(limit)
    try:
        data = s.recv(4096)
    except ConnectionResetError:
        data = b""
    return time.monotonic() - start, data


def health_answer(s):
    """One answer to GET /health, read off the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise AssertionError("connection ended before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    n = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < n:
        body += s.recv(4096)
    return head.split(b"\r\n")[0], body


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class HeadTimeout(unittest.TestCase):
    """The wait for a request head, shortened to one second."""

    @classmethod
    def setUpClass(cls):
        cls.app = mf.server_app(env={"ZELVIO_MOBILE_HEAD_MS": "1000"})

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_a_connection_without_a_whole_head_is_ended_at_the_timeout(self):
        for sent in (b"", b"GET /health HTTP/1.1\r\nHo"):
            with socket.create_connection(("127.0.0.1", mf.PORT), timeout=10) as s:
                s.sendall(sent)
                elapsed, data = ended_after(s)
                self.assertEqual(data, b"", sent)
                self.assertGreater(elapsed, 0.9, sent)
                self.assertLess(elapsed, 3.0, sent)

    def test_each_request_gives_the_next_head_the_whole_wait(self):
        with socket.create_connection(("127.0.0.1", mf.PORT), timeout=10) as s:
            start = time.monotonic()
            while time.monotonic() - start < 3.0:  # three timeouts over, never one without a head
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(health_answer(s), (b"HTTP/1.1 200 OK", b'{"success":true}'))
                time.sleep(0.6)
            elapsed, data = ended_after(s)
            self.assertEqual(data, b"")
            self.assertGreater(elapsed, 0.3)  # one second after the last head, 0.6 s of it slept
            self.assertLess(elapsed, 2.5)


if __name__ == "__main__":
    unittest.main()
