"""Workstations of one practice for the capture-token tests: each program with its own
firmware table, UDP port and list of the others, and a plain UDP peer speaking the format."""
import json
import os
import queue
import socket
import threading
import time

from zelvio_client import App
from ports import free_port

PROTO = "zelvio-capture-token"


def smbios_table(uuid16):
    """A firmware table: a BIOS structure with strings, the system structure, the end marker."""
    bios = bytes([0, 24, 0, 0]) + b"\x11" * 20 + b"Vendor\x001.0\x00\x00"
    system = bytes([1, 27, 1, 0]) + b"\x00" * 4 + uuid16 + b"\x00" * 3 + b"\x00\x00"
    end = bytes([127, 4, 2, 0]) + b"\x00\x00"
    return bios + system + end


def uuid_text(u):
    """The identifier text of 16 UUID bytes: three little-endian groups, then bytes in order."""
    h = lambda bs: "".join("%02X" % b for b in bs)
    return "-".join([h(u[3::-1]), h(u[5:3:-1]), h(u[7:5:-1]), h(u[8:10]), h(u[10:16])])


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


class Peer:
    """Another workstation: receives every datagram sent to its port and sends crafted ones."""

    def __init__(self, device_id="PEER", name="Poste Pair"):
        self.device_id, self.name = device_id, name
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = queue.Queue()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            self.received.put((time.monotonic(), data))

    def drain(self):
        while not self.received.empty():
            self.received.get_nowait()

    def collect(self, seconds, device_id=None):
        """(time, bytes, message) of every datagram of `device_id` that arrives within `seconds`."""
        out, end = [], time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            try:
                t, data = self.received.get(timeout=left)
            except queue.Empty:
                return out
            msg = json.loads(data)
            if device_id is None or msg.get("deviceId", msg.get("device_id")) == device_id:
                out.append((t, data, msg))

    def next(self, device_id, kind, timeout=15.0):
        """The first datagram of that kind from `device_id`; earlier others are dropped."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s from %s" % (kind, device_id))
            try:
                t, data = self.received.get(timeout=left)
            except queue.Empty:
                continue
            msg = json.loads(data)
            if msg.get("deviceId", msg.get("device_id")) == device_id and msg["type"] == kind:
                return t, data, msg

    def send(self, data, port):
        self.sock.sendto(data if isinstance(data, bytes) else compact(data), ("127.0.0.1", port))

    def announce(self, kind, scope, nonce, **extra):
        msg = {"type": kind, "proto": PROTO, "v": 1, "scope": scope, "deviceId": self.device_id,
               "deviceName": self.name, "nonce": nonce, "seq": 1, "state": "holder",
               "ttlMs": 10000}
        msg.update(extra)
        return msg

    def close(self):
        self.sock.close()


class Station:
    """One zelvio program as a workstation of the practice."""

    def __init__(self, root, name, uuid16, port=None, others=(), exe=None, claim_wait_ms=None):
        """port None: the production port, address and broadcast targets."""
        os.makedirs(root, exist_ok=True)
        table = os.path.join(root, "DMI")
        with open(table, "wb") as f:
            f.write(smbios_table(uuid16))
        self.name, self.port, self.device_id = name, port or 9002, uuid_text(uuid16)
        env = {"ZELVIO_SMBIOS_TABLE": table}
        if port is not None:
            env.update({"ZELVIO_CAPTURE_TOKEN_BIND": "127.0.0.1",
                        "ZELVIO_CAPTURE_TOKEN_PORT": str(port),
                        "ZELVIO_CAPTURE_TOKEN_DESTINATIONS":
                            ",".join("127.0.0.1:%d" % p for p in others)})
        if claim_wait_ms is not None:
            env["ZELVIO_CAPTURE_TOKEN_CLAIM_WAIT_MS"] = str(claim_wait_ms)
        self.app = App(root=os.path.join(root, "app"), env=env, exe=exe)
        self.bridge = self.app.bridge

    def call(self, cmd, args=None, **kw):
        return self.bridge.call(cmd, args or {}, **kw)

    def status(self):
        return self.call("capture_token_status")

    def wait_status(self, pred, timeout=20.0):
        end = time.monotonic() + timeout
        while True:
            s = self.status()
            if pred(s):
                return s
            if time.monotonic() > end:
                raise AssertionError("status never matched: %r" % s)
            time.sleep(0.05)

    def file(self, name):
        path = os.path.join(self.app.config_dir, name)
        with open(path, encoding="utf-8") as f:
            return f.read()

    def log_lines(self):
        try:
            return [json.loads(l) for l in self.file("capture_token_log.jsonl").splitlines()]
        except FileNotFoundError:
            return []

    def stop(self):
        self.app.stop()
