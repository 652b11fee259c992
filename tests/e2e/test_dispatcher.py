"""The command dispatcher and the headless bridge, through the real program."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

from zelvio_client import EXE, App, Bridge, CommandError


class RawClient:
    """A bare connection to the bridge socket: lines in, lines out, in arrival order."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(path)
        self.buf = b""

    def send_lines(self, *lines):
        self.sock.sendall(b"".join(line + b"\n" for line in lines))

    def answers(self, count):
        """The next `count` answers (events are skipped), in the order they came."""
        out = []
        while len(out) < count:
            while b"\n" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("bridge closed the connection")
                self.buf += data
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                out.append(msg)
        return out

    def close(self):
        self.sock.close()


class DispatcherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.bridge = cls.app.bridge

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def tearDown(self):
        # Every call is answered exactly once.
        self.assertEqual(self.bridge.duplicates, [])
        self.assertIsNone(self.app.proc.poll(), "the program ended")

    def assertRejected(self, cmd, args, text, bytes_payload=None):
        if bytes_payload is not None:
            msg = self.bridge.raw(cmd, bytes_payload=bytes_payload)
        else:
            msg = self.bridge.raw(cmd, args)
        self.assertEqual(msg.get("err"), text, "%s %r" % (cmd, args))
        self.assertNotIn("ok", msg)

    def test_unknown_names_and_near_misses_are_not_found(self):
        names = [
            "Photo_set_rating", "photo_set_Rating", "photo_set_rating ", " photo_set_rating",
            "photo_set_ratin", "init_gp", "INIT_GPU", "init_gpu\n", "init_gpu\u0000",
            "photo_navigate_history_with_regeneration_",  # 41 bytes
            "ph\u00f6to_set_rating", 'photo_set_rating"', "", "x" * 300,
            "get_ui_settings;path_exists", "plugin:nothing|x",
        ]
        for name in names:
            with self.subTest(name=name):
                self.assertRejected(name, {}, "Command %s not found" % name)

    def test_bytes_payload_to_commands_without_keys(self):
        for cmd in ("get_startup_deeplink", "close_splashscreen"):
            with self.subTest(cmd=cmd):
                msg = self.bridge.raw(cmd, bytes_payload=b"\x00\xff{}")
                self.assertIn("ok", msg, msg)
                self.assertIsNone(msg["ok"])

    def test_log_from_frontend_argument_errors(self):
        pre = "invalid args `%s` for command `log_from_frontend`: "
        cases = [
            ({}, pre % "level" + "command log_from_frontend missing required key level"),
            ({"message": "x"}, pre % "level" + "command log_from_frontend missing required key level"),
            ({"level": "info"}, pre % "message" + "command log_from_frontend missing required key message"),
            # The first failing key decides; "message" is not examined.
            ({"level": 1, "message": 2}, pre % "level" + "invalid type: integer `1`, expected a string"),
            ({"level": None, "message": "x"}, pre % "level" + "invalid type: null, expected a string"),
            ({"level": "info", "message": {"a": 1}}, pre % "message" + "invalid type: map, expected a string"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertRejected("log_from_frontend", args, text)
        self.assertRejected("log_from_frontend", None,
                            pre % "level" + "command log_from_frontend expected a value for key level"
                            " but the IPC call used a bytes payload", bytes_payload=b"level")
        # With its keys right, and an extra key, the body runs.
        self.assertIsNone(self.bridge.call(
            "log_from_frontend", {"level": "info", "message": "dispatcher e2e", "extra": [1]}))

    def test_path_exists_argument_errors(self):
        pre = "invalid args `path` for command `path_exists`: "
        cases = [
            ({}, pre + "command path_exists missing required key path"),
            ({"Path": "/"}, pre + "command path_exists missing required key path"),
            ({"path": 5}, pre + "invalid type: integer `5`, expected a string"),
            ({"path": True}, pre + "invalid type: boolean `true`, expected a string"),
            ({"path": ["/"]}, pre + "invalid type: sequence, expected a string"),
            ({"path": None}, pre + "invalid type: null, expected a string"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertRejected("path_exists", args, text)
        self.assertRejected("path_exists", None,
                            pre + "command path_exists expected a value for key path"
                            " but the IPC call used a bytes payload", bytes_payload=b"/")
        self.assertIs(self.bridge.call("path_exists", {"path": self.app.root, "other": 1}), True)
        self.assertIs(self.bridge.call("path_exists", {"path": os.path.join(self.app.root, "absent")}), False)

    def test_synchronous_calls_are_answered_in_call_order(self):
        raw = RawClient(self.app.socket_path)
        try:
            lines = []
            for i in range(1, 41):
                cmd = "path_exists" if i % 2 else "get_ui_settings"
                args = {"path": self.app.root} if i % 2 else {}
                lines.append(json.dumps({"id": i, "cmd": cmd, "args": args}).encode())
            raw.send_lines(*lines)
            answers = raw.answers(40)
            self.assertEqual([a["id"] for a in answers], list(range(1, 41)))
            for a in answers:
                self.assertIn("ok", a, a)
        finally:
            raw.close()

    def test_malformed_lines_are_answered_and_the_connection_keeps_working(self):
        raw = RawClient(self.app.socket_path)
        try:
            cases = [
                (b"this is not json", None, "invalid request: "),
                (b"[1,2]", None, "invalid request: not an object"),
                (b'{"id":5}', 5, "invalid request: no command"),
                (b'{"id":6,"cmd":7}', 6, "invalid request: no command"),
                (b'{"id":7,"cmd":"get_ui_settings","bytes":"***"}', 7, "invalid request: bytes must be base64"),
                (b'{"id":8,"cmd":"get_ui_settings","bytes":12}', 8, "invalid request: bytes must be base64"),
                # Cut short: the id can still be read, and the error carries it.
                (b'{"id":9,"cmd":"get_ui_settings"', 9, "invalid request: "),
                (b'{"cmd":"get_ui_settings","id":', None, "invalid request: "),
            ]
            for line, want_id, text in cases:
                with self.subTest(line=line):
                    raw.send_lines(line)
                    (answer,) = raw.answers(1)
                    self.assertEqual(answer.get("id"), want_id)
                    self.assertTrue(answer.get("err", "").startswith(text), answer)
                    self.assertNotIn("ok", answer)
            # An empty line is ignored; the next request on the same connection is served.
            raw.send_lines(b"", b'{"id":10,"cmd":"no_such_command"}')
            (answer,) = raw.answers(1)
            self.assertEqual(answer, {"id": 10, "err": "Command no_such_command not found"})
        finally:
            raw.close()
        # Other connections never saw any of it.
        self.assertRejected("still_here", {}, "Command still_here not found")

    def test_events_reach_every_connected_client(self):
        other = Bridge(self.app.socket_path)
        try:
            # A first answer on the new connection means the bridge has counted it in.
            with self.assertRaises(CommandError):
                other.call("ping_from_second_client")
            marker = "dispatcher-e2e-" + uuid.uuid4().hex
            self.assertIsNone(self.bridge.call("log_from_frontend", {"level": "warn", "message": marker}))

            def has_marker(payload):
                return isinstance(payload, dict) and marker in payload.get("message", "")

            for client in (self.bridge, other):
                payload = client.wait_event("log://log", timeout=10, pred=has_marker)
                self.assertIn("[JS] " + marker, payload["message"])
            # Exactly one event per client for the one line.
            time.sleep(0.2)
            for client in (self.bridge, other):
                hits = [e for e in client.all_events if e["event"] == "log://log" and has_marker(e["payload"])]
                self.assertEqual(len(hits), 1, hits)
        finally:
            other.close()

    def test_fetch_reaches_the_scheme_handler(self):
        msg = self.bridge.fetch("preview://localhost/frame?pane=1")
        self.assertEqual(msg["status"], 400)
        self.assertEqual(self.bridge.fetch("preview://localhost/histogram")["status"], 400)
        self.assertEqual(self.bridge.fetch("nowhere://localhost/x")["status"], 404)


class BridgeStartTest(unittest.TestCase):
    def test_socket_path_too_long_ends_the_start_with_an_error(self):
        root = tempfile.mkdtemp(prefix="zelvio-e2e-")
        try:
            env = dict(os.environ, HOME=os.path.join(root, "home"),
                       XDG_DATA_HOME=os.path.join(root, "home", ".local", "share"),
                       XDG_CONFIG_HOME=os.path.join(root, "home", ".config"),
                       XDG_CACHE_HOME=os.path.join(root, "home", ".cache"),
                       XDG_RUNTIME_DIR=os.path.join(root, "run"), ProgramData=os.path.join(root, "pd"))
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            os.makedirs(env["HOME"])
            # A Unix socket address holds at most 107 bytes of path.
            path = os.path.join(root, "s" * 120 + ".sock")
            proc = subprocess.run([EXE, "--bridge", path], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 101, proc.stderr)
            self.assertIn(("bridge socket %s: File name too long" % path).encode(), proc.stderr)
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
