"""The loopback bridge through the real program: the published file, the token check, the
readers' refusals and the shape of every answer, over real loopback sockets."""
import json
import os
import stat
import subprocess
import unittest

from loopback_client import bridge_file, raw_request, read_bridge_info, request
from zelvio_client import App


class LoopbackBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.info = read_bridge_info(cls.app)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_published_file_is_private_and_indented(self):
        path = bridge_file(self.app)
        st = os.lstat(path)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        info = self.info
        self.assertEqual(text, json.dumps({"port": info["port"], "token": info["token"],
                                           "pid": self.app.proc.pid}, indent=2))
        self.assertRegex(info["token"], r"^[0-9a-f]{64}$")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        listening = subprocess.run(["ss", "-Hltn", "sport = :%d" % info["port"]],
                                   capture_output=True, text=True, check=True).stdout.split()
        local = [w for w in listening if w.endswith(":%d" % info["port"])]
        self.assertEqual(local, ["127.0.0.1:%d" % info["port"]])

    def test_answers(self):
        info = self.info
        upper = info["token"].upper()
        cases = [
            # method, path, body, headers, token, status, body expected (None: not checked)
            ("GET", "/health", None, {}, False, 401, b""),
            ("GET", "/health", None, {}, upper, 401, b""),
            ("GET", "/health", None, {}, info["token"][:-1], 401, b""),
            ("GET", "/vdds/media?system=s&patid=1", None, {}, False, 401, b"jeton invalide"),
            ("POST", "/vdds/export", {"mmoids": [], "dir": "/nonexistent"}, {}, upper, 401,
             b"jeton invalide"),
            ("POST", "/romexis/import", {"files": []}, {}, False, 401, b"jeton invalide"),
            ("GET", "/vdds/media?patid=1", None, {}, False, 400, None),
            ("GET", "/vdds/media?system=a&patid=1&maxw=x", None, {}, True, 400, None),
            ("GET", "/vdds/media?system=a&system=b&patid=1", None, {}, True, 400, None),
            ("POST", "/vdds/export", "{}", {"Content-Type": "text/plain"}, False, 415,
             b"Expected request with `Content-Type: application/json`"),
            ("POST", "/vdds/export", "{", {"Content-Type": "application/json"}, False, 400, None),
            ("POST", "/vdds/export", {"dir": "/x"}, {}, False, 422, None),
            ("POST", "/vdds/export", '{"mmoids":[],"dir":"a","dir":"b"}',
             {"Content-Type": "application/json"}, False, 422, None),
            ("POST", "/romexis/import", {"files": [], "ext_id": None}, {}, False, 422, None),
            ("POST", "/vdds/media", None, {}, True, 405, b""),
            ("GET", "/vdds/export", None, {}, True, 405, b""),
            ("GET", "/health/", None, {}, True, 404, b""),
            ("GET", "/nowhere", None, {}, True, 404, b""),
            ("GET", "/vdds/media?system=a&patid=1", None, {}, True, 500, b"Catalogue non ouvert"),
        ]
        prefixes = {400: ("Failed to deserialize query string: ",
                          "Failed to parse the request body as JSON: "),
                    422: ("Failed to deserialize the JSON body into the target type: ",)}
        for method, path, body, headers, token, status, expected in cases:
            with self.subTest(method=method, path=path, body=body, token=token):
                got, h, data = request(info, method, path, body, headers, token)
                self.assertEqual(got, status, data)
                self.assertEqual(h.get("content-length"), str(len(data)))
                self.assertNotIn("transfer-encoding", h)
                self.assertEqual(h.get("connection"), "close")
                if expected is not None:
                    self.assertEqual(data, expected)
                if status in prefixes:
                    self.assertTrue(data.decode().startswith(prefixes[status]), data)
                if status in (400, 401, 415, 422, 500) and data:
                    self.assertEqual(h.get("content-type"), "text/plain; charset=utf-8")
        # The duplicate key names itself; the missing one too.
        _, _, data = request(info, "GET", "/vdds/media?system=a&system=b&patid=1")
        self.assertIn(b"duplicate field `system`", data)
        _, _, data = request(info, "POST", "/vdds/export", {"dir": "/x"})
        self.assertIn(b"missing field `mmoids`", data)

    def test_token_with_a_byte_outside_visible_ascii_is_refused(self):
        info = self.info
        token = info["token"].encode()
        for value, status in ((token + b"\xe9", b"401"), (token[:-1] + b"\xff", b"401"),
                              (token + b"\x01", b"400"), (b"\x7f" + token[1:], b"400")):
            answer = raw_request(info, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"x-zelvio-token: " + value + b"\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer)

    def test_health_follows_the_catalogue_and_head_has_no_body(self):
        info = self.info
        status, h, data = request(info, "GET", "/health")
        self.assertEqual((status, h["content-type"]), (200, "application/json"))
        self.assertEqual(data, b'{"ok":true,"catalog_open":false}')
        answer = raw_request(info, ("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zelvio-token: %s"
                                    "\r\nConnection: close\r\n\r\n" % info["token"]).encode())
        head, _, rest = answer.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"Content-Length: 32", head)
        self.assertEqual(rest, b"")
        catalog = os.path.join(self.app.root, "Catalogue")
        self.app.bridge.call("catalog_create", {"params": {"path": catalog}})
        out = subprocess.run(["curl", "-sS", "-H", "x-zelvio-token: " + info["token"],
                              "http://127.0.0.1:%d/health" % info["port"]],
                             capture_output=True, text=True, check=True, timeout=60).stdout
        self.assertEqual(out, '{"ok":true,"catalog_open":true}')


class SecondRun(unittest.TestCase):
    def test_second_run_replaces_the_file(self):
        with App() as first:
            one = read_bridge_info(first)
            first.stop()
            with App(root=first.root) as second:
                two = read_bridge_info(second)
                self.assertEqual(two["pid"], second.proc.pid)
                self.assertNotEqual(two["token"], one["token"])
                status, _, _ = request(two, "GET", "/health")
                self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
