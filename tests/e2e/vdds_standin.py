"""A loopback stand-in of the application's bridge, as the bridge program meets it: it writes
vdds-bridge.json, checks each request's head lines and token, records the requests, answers
from a script and writes the files a route promises."""
import json
import os
import socket
import threading
import urllib.parse

HEAD_GET = ["Host: 127.0.0.1", "x-zelvio-token: {token}", "Connection: close",
            "Accept: application/json"]


class StandIn:
    def __init__(self, data_dir, token="a" * 64, catalog_open=True):
        self.data_dir = data_dir
        self.token = token
        self.catalog_open = catalog_open
        self.requests = []          # (method, target, head lines, body bytes)
        self.faults = []            # head lines that were not as expected
        self.media = None           # dict answered by /vdds/media, or raw bytes
        self.thumbs = True          # write the thumbnail files an answer names
        self.exportable = set()     # identifiers /vdds/export writes a file for
        self.export_errors = {}     # identifier → error text
        self.romexis = {"status": "imported", "imported": 1, "already": 0,
                        "patient_id": "p1", "session_id": "s1", "message": ""}
        self.romexis_files = []     # the files listed by /romexis/import, with their bytes
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def publish(self, token=None, port=None):
        """Writes vdds-bridge.json as the application does."""
        folder = os.path.join(self.data_dir, "fr.zelvio.desktop")
        os.makedirs(folder, exist_ok=True)
        body = json.dumps({"port": self.port if port is None else port,
                           "token": token or self.token, "pid": os.getpid()}, indent=2)
        tmp = os.path.join(folder, "vdds-bridge.json.tmp")
        with open(tmp, "w") as f:
            f.write(body)
        os.replace(tmp, os.path.join(folder, "vdds-bridge.json"))

    def close(self):
        self.sock.close()

    def routes(self):
        with self.lock:
            return [r[1].split("?")[0] for r in self.requests]

    def last(self, route):
        with self.lock:
            for r in reversed(self.requests):
                if r[1].split("?")[0] == route:
                    return r
        return None

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("utf-8").split("\r\n")
            method, target, _ = lines[0].split(" ")
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(body) < length:
                body += conn.recv(65536)
            with self.lock:
                self.requests.append((method, target, lines[1:], body))
            want = [h.format(token=self.token) for h in HEAD_GET]
            if body or method == "POST":
                want += ["Content-Type: application/json", "Content-Length: %d" % len(body)]
            sent_token = next((l.split(": ", 1)[1] for l in lines[1:]
                               if l.startswith("x-zelvio-token: ")), None)
            if sent_token != self.token:
                text = b"jeton invalide" if target == "/romexis/import" else b""
                return self._reply(conn, 401, text, "text/plain; charset=utf-8")
            if lines[1:] != want:
                with self.lock:
                    self.faults.append(lines[1:])
            route = target.split("?")[0]
            if route == "/health":
                return self._json(conn, {"ok": True, "catalog_open": self.catalog_open})
            if route == "/vdds/media":
                return self._media(conn, target)
            if route == "/vdds/export":
                return self._export(conn, json.loads(body))
            if route == "/romexis/import":
                return self._romexis(conn, json.loads(body))
            self._reply(conn, 404, b"", "text/plain")

    def _media(self, conn, target):
        if isinstance(self.media, bytes):
            return conn.sendall(self.media)
        query = dict(urllib.parse.parse_qsl(target.split("?", 1)[1]))
        answer = json.loads(json.dumps(self.media))
        if self.thumbs and query.get("thumbs") == "true":
            os.makedirs(query["dir"], exist_ok=True)
            for item in answer.get("items", []):
                if item.get("thumbnail") == "*":
                    item["thumbnail"] = os.path.join(query["dir"], item["mmoid"] + ".jpg")
                    with open(item["thumbnail"], "wb") as f:
                        f.write(b"\xff\xd8\xff\xd9")
        for item in answer.get("items", []):
            if item.get("thumbnail") == "*":
                item["thumbnail"] = None
        self._json(conn, answer)

    def _export(self, conn, req):
        os.makedirs(req["dir"], exist_ok=True)
        paths, errors = {}, {}
        for m in req["mmoids"]:
            if m in self.exportable:
                p = os.path.join(req["dir"], m + ".jpg")
                with open(p, "wb") as f:
                    f.write(b"\xff\xd8" + b"\0" * 3000 + b"\xff\xd9")
                paths[m] = p
            elif m in self.export_errors:
                errors[m] = self.export_errors[m]
        self._json(conn, {"paths": paths, "errors": errors})

    def _romexis(self, conn, req):
        with self.lock:
            self.romexis_files = []
            for p in req["files"]:
                with open(p, "rb") as f:
                    self.romexis_files.append((p, f.read()))
        self._json(conn, self.romexis)

    def _json(self, conn, obj):
        self._reply(conn, 200, json.dumps(obj, separators=(",", ":")).encode(), "application/json")

    @staticmethod
    def _reply(conn, status, body, ctype):
        conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, ctype.encode(), len(body)) + body)
