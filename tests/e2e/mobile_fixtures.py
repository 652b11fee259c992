"""The phone side of the port 9001 server: the test process moves into a network namespace of
its own (lo up, a veth pair with a fixed MAC, 10.9.0.2/24 and a default route), so the program
binds the real 0.0.0.0:9001 and nothing reaches a LAN; a raw WebSocket phone speaks the frames."""
import base64
import ctypes
import functools
import http.client
import json
import os
import socket
import struct
import subprocess
import time

from zelvio_client import App, Bridge
from ports import free_port

MAC = "02:00:4c:4f:4f:50"
ADDRESS = "10.9.0.2"
PORT = 9001

_CLONE_NEWNET = 0x40000000
_CLONE_NEWUSER = 0x10000000


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def enter_namespace():
    """Moves this (still single-threaded) process into a new network namespace, as
    `unshare -rn` does, and sets its links up. False when the system allows none."""
    if os.environ.get("ZELVIO_IN_MOBILE_NETNS") == "1":
        return True
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(_CLONE_NEWUSER | _CLONE_NEWNET) == 0:
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", "0 %d 1" % uid)
        _write("/proc/self/gid_map", "0 %d 1" % gid)
    elif os.geteuid() != 0 or libc.unshare(_CLONE_NEWNET) != 0:
        return False
    try:
        for args in (["link", "set", "lo", "up"],
                     # The end given the MAC is made first: it follows loopback in the
                     # system's order of links.
                     ["link", "add", "zvpeer", "type", "veth", "peer", "name", "zv0", "address", MAC],
                     ["addr", "add", ADDRESS + "/24", "dev", "zv0"],
                     ["link", "set", "zv0", "up"], ["link", "set", "zvpeer", "up"],
                     ["route", "add", "default", "via", "10.9.0.1"]):
            subprocess.run(["ip"] + args, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return False
    os.environ["ZELVIO_IN_MOBILE_NETNS"] = "1"
    return True


def request(method, path, body=None, headers=None, host="127.0.0.1"):
    """(status, headers by lower-case name, body) of one HTTP request to the server."""
    return request_on(PORT, method, path, body, headers, host)


def request_on(port, method, path, body=None, headers=None, host="127.0.0.1"):
    """`request` to a server on another port."""
    c = http.client.HTTPConnection(host, port, timeout=120)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        c.close()


def wait_port(port=PORT, host="127.0.0.1", timeout=120.0):
    deadline = time.time() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=2).close()
            return
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def started_app(env=None, **kw):
    """The program, its bridge waited for long: on a loaded machine a sanitised start is slow."""
    app = App(env=env, wait_ready=False, **kw)
    try:
        app.bridge = Bridge(app.socket_path, timeout=180)
        app.wait_log = functools.partial(App.wait_log, app, timeout=60)
    except BaseException:
        app.stop()
        raise
    return app


def wait_new_log(app, text, seen, timeout=60.0):
    """Waits until `text` stands in the log more than `seen` times."""
    App.wait_log(app, text, timeout=timeout, seen=seen)


def switch_capture(app, method_call):
    """Runs the ingest call that switches the capture session and waits until it is applied."""
    line = "[MobileServer] Session de capture mobile: "
    seen = app.log_text().count(line)
    method_call()
    wait_new_log(app, line, seen)


def server_app(env=None, **kw):
    """The program with its port 9001 server accepting connections."""
    app = started_app(env=env, **kw)
    try:
        app.wait_log("[MobileServer] Serveur HTTP+WebSocket démarré sur 0.0.0.0:9001", timeout=120)
        wait_port()
    except BaseException:
        app.stop()
        raise
    return app


class Closed(Exception):
    pass


class Phone:
    """A phone's WebSocket to /ws, frame by frame (client frames masked, as the protocol asks)."""

    def __init__(self, host="127.0.0.1", port=PORT, source=None, path="/ws", headers=None):
        self.sock = socket.create_connection((host, port), timeout=30,
                                             source_address=(source, 0) if source else None)
        key = base64.b64encode(os.urandom(16)).decode()
        extra = "".join("%s: %s\r\n" % kv for kv in (headers or {}).items())
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n%s\r\n" % (path, host, port, key, extra)).encode("utf-8"))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise Closed("no upgrade")
            head += chunk
        self.status = int(head.split(b" ")[1])
        self.buf = b""

    def _exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed("end of stream")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self, timeout=30.0):
        """(opcode, payload) of the next frame: 1 text, 2 binary, 8 close, 9 ping, 10 pong."""
        self.sock.settimeout(timeout)
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._exact(8))[0]
        return b0 & 0x0F, self._exact(n)

    def send(self, opcode, payload=b""):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def send_json(self, obj):
        self.send(1, json.dumps(obj).encode())

    def message(self, timeout=30.0):
        """The next text message as JSON, skipping pings; Closed on a close frame or the end."""
        while True:
            op, data = self.frame(timeout)
            if op == 1:
                return json.loads(data)
            if op == 8:
                raise Closed("close frame %r" % data)

    def identify(self, device_id, name="Phone", features=None):
        payload = {"deviceId": device_id, "deviceName": name, "model": "Pixel", "os": "Android 14"}
        if features is not None:
            payload["features"] = features
        self.send_json({"type": "mobile:identify", "payload": payload})

    def closed_by_server(self, timeout=30.0):
        """True once the server has closed: a close frame (answered, as a client does) or the
        end of the stream."""
        try:
            while True:
                op, data = self.frame(timeout)
                if op == 8:
                    try:
                        self.send(8, data)
                    except OSError:
                        pass
                    return True
        except (Closed, ConnectionError):
            return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
