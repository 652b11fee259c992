"""A stand-in for the practice server: HTTPS on loopback with a certificate made per run,
scripted answers and a log of the requests it received.

Used by the end-to-end tests (imported) and by the C++ tests (run as a program: it prints one
JSON line {"port", "fingerprint", "pem", "cert_file", "key_file"} and serves until its standard
input closes)."""
import datetime
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_certificate(folder, name="cert", host="zelvio-receiver.local", expired=False):
    """A self-signed certificate and its key in `folder`; gives (cert_file, key_file, pem,
    fingerprint of the DER bytes)."""
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        not_before, not_after = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    else:
        not_before, not_after = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
            .sign(key, hashes.SHA256()))
    pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    der = cert.public_bytes(serialization.Encoding.DER)
    cert_file = os.path.join(folder, name + ".pem")
    key_file = os.path.join(folder, name + ".key")
    with open(cert_file, "w") as f:
        f.write(pem)
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_file, key_file, pem, hashlib.sha256(der).hexdigest()


class SyncStore:
    """The server's side of the sync: numbered rows, pages, pushes (with tables it refuses),
    media held whole or in part, erasures, and faults answered once each."""

    def __init__(self, receiver_id):
        self.receiver_id = receiver_id
        self.rows = []            # dicts of PulledRow, each with its server_seq
        self.seq = 0
        self.page_size = 500
        self.refuse_tables = set()
        self.accepting_writes = True
        self.disk_low = False
        self.media = {}           # hash -> bytes received so far
        self.complete = set()
        self.erasures = {}        # hash -> status of DELETE (default 204)
        self.faults = {}          # "METHOD /path" -> [(status, ctype, body), ...]
        self.put_limit = None     # bytes of PUT bodies taken before PUTs fail with 500
        # One entry a push request, taken in order (None: the normal answer): "refuse" answers 500
        # taking nothing; "lose" takes the rows and answers 500, as a proxy that lost the answer;
        # "hold" takes them and holds the answer until `released` is set.
        self.push_plan = []
        self.released = threading.Event()
        self.media_seconds = 0    # a whole original's GET is spread over this long

    def fault(self, route):
        queue = self.faults.get(route)
        return queue.pop(0) if queue else None

    def add_rows(self, rows, device):
        """Numbers and keeps each row, as the server does: a row not newer than the one held
        (equal or older row_updated_at) is ignored. Gives (accepted, ignored)."""
        accepted = ignored = 0
        for r in rows:
            key = (r["table_name"], r["record_id"])
            held = [x for x in self.rows if (x["table_name"], x["record_id"]) == key]
            if held and held[0]["row_updated_at"] >= r["row_updated_at"]:
                ignored += 1
                continue
            self.seq += 1
            payload = json.loads(r["payload_json"])
            origin = payload.get("device_id", device) if r["table_name"] == "photo_edit_events" else device
            self.rows = [x for x in self.rows if (x["table_name"], x["record_id"]) != key]
            self.rows.append({"server_seq": self.seq, "table_name": r["table_name"],
                              "record_id": r["record_id"], "row_updated_at": r["row_updated_at"],
                              "payload_json": r["payload_json"], "origin_device_id": origin})
            accepted += 1
        return accepted, ignored

    def answer(self, handler, method, path, body):
        js = "application/json"
        route = method + " " + path.split("?")[0]
        query = dict(q.split("=", 1) for q in path.split("?", 1)[1].split("&")) if "?" in path else {}
        scripted = self.fault(route) or self.fault(route.rsplit("/", 1)[0] + "/*")
        if scripted:
            return scripted
        if route == "GET /sync/meta":
            return 200, js, json.dumps({"receiver_id": self.receiver_id, "receiver_version": "0.6.4",
                                        "protocol_version": 1, "server_seq": self.seq,
                                        "cursor": self.seq, "practitioner_id": "prat-1",
                                        "accepting_writes": self.accepting_writes,
                                        "disk_low": self.disk_low})
        if route == "POST /sync/push":
            rows = json.loads(body)["rows"]
            for r in rows:
                if r["table_name"] in self.refuse_tables:
                    return 422, js, json.dumps({"error": "table non réplicable : " + r["table_name"]})
            plan = self.push_plan.pop(0) if self.push_plan else None
            if plan == "refuse":
                return 500, js, json.dumps({"error": "coupure"})
            accepted, ignored = self.add_rows(rows, "poste-" + handler.headers.get("Authorization", "")[-6:])
            if plan == "lose":
                return 500, js, json.dumps({"error": "réponse perdue"})
            answer = json.dumps({"accepted": accepted, "ignored": ignored, "server_seq": self.seq})
            return (200, js, answer, self.released) if plan == "hold" else (200, js, answer)
        if route == "GET /sync/pull":
            since = int(query.get("since", "0"))
            page = [r for r in self.rows if r["server_seq"] > since][:self.page_size]
            return 200, js, json.dumps({"rows": page, "server_seq": self.seq})
        if path.startswith("/media/"):
            parts = path.split("?")[0].split("/")
            digest = parts[2]
            held = self.media.get(digest, b"")
            if method == "GET" and len(parts) == 4 and parts[3] == "state":
                return 200, js, json.dumps({"complete": digest in self.complete,
                                            "partialBytes": len(held)})
            if method == "PUT":
                offset, total = int(query["offset"]), int(query["total"])
                if offset != len(held):
                    return 409, js, json.dumps({"error": "décalage inattendu"})
                # Grown in place: a large file arrives in many pieces.
                buf = held if isinstance(held, bytearray) else bytearray(held)
                self.media[digest] = buf
                if self.put_limit is not None:
                    room = max(0, self.put_limit)
                    self.put_limit -= len(body)
                    if room < len(body):
                        buf += body[:room]
                        return 500, js, json.dumps({"error": "coupure"})
                buf += body
                if len(buf) >= total:
                    self.complete.add(digest)
                return 200, js, "{}"
            if method == "GET":
                if digest not in self.complete:
                    return 404, js, json.dumps({"error": "absent"})
                rng = handler.headers.get("Range")
                if rng:
                    start = int(rng.split("=")[1].rstrip("-"))
                    if start >= len(held):
                        return 416, "text/plain", ""
                    return 206, "application/octet-stream", held[start:]
                return 200, "application/octet-stream", held, self.media_seconds
            if method == "DELETE":
                status = self.erasures.get(digest, 204)
                if status in (204, 404):
                    self.media.pop(digest, None)
                    self.complete.discard(digest)
                return status, js, "" if status == 204 else json.dumps({"status": status})
        return None


class PracticeServer:
    """HTTPS on 127.0.0.1 (or `host`) with one certificate. `answers` maps "METHOD /path" to
    (status, content_type, body), or to a callable giving that triple (or True when it wrote
    its answer itself), and replaces the default answer; `requests` logs each
    request as {"method", "path", "headers", "body"}. The store's answers may add a fourth
    item: an event the answer waits for, or the seconds its body is spread over."""

    def __init__(self, folder, variant="normal", host="127.0.0.1", port=0, tls12_only=False,
                 receiver_id="recv-1"):
        self.cert_file, self.key_file, self.pem, self.fingerprint = make_certificate(
            folder, "cert-" + variant + "-" + str(id(self)),
            host="autre-hote.example" if variant == "other-host" else "zelvio-receiver.local",
            expired=variant == "expired")
        self.receiver_id = receiver_id
        # Set by a test that synchronises: the sync routes are then answered by it.
        self.sync = None
        self.answers = {}
        self.requests = []
        self.log_bodies = True  # off where large bodies would only fill the log
        # For a test that times a kill: path -> seconds over which the body of that path's
        # answers goes out, in 20 pieces; started[path] is set as such an answer's headers go.
        self.paced = {}
        self.started = {}
        self.token = "jeton-secret-" + hashlib.sha256(os.urandom(8)).hexdigest()[:16]
        self.lock = threading.Lock()
        self.connections = set()  # open ones, cut by `stop`
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if tls12_only:
            ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(self.cert_file, self.key_file)
        ctx.set_alpn_protocols(["http/1.1"])
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes: without this, each answer waits
            # for the client's delayed acknowledgement.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server.lock:
                    server.requests.append({"method": self.command, "path": self.path,
                                            "headers": dict(self.headers.items()),
                                            "body": body.decode("utf-8", "replace")
                                            if server.log_bodies else ""})
                    scripted = server.answers.get(self.command + " " + self.path.split("?")[0])
                if callable(scripted):
                    scripted = scripted(self, body)
                    if scripted is True:  # the script wrote its answer itself
                        return
                if self.command == "GET" and self.path.startswith("/blob"):
                    return self.send_blob()
                if not scripted and server.sync is not None:
                    with server.lock:
                        scripted = server.sync.answer(self, self.command, self.path, body)
                answer = scripted or server.default_answer(self.command, self.path)
                status, ctype, payload = answer[:3]
                pace = answer[3] if len(answer) > 3 else None
                if isinstance(pace, threading.Event):
                    pace.wait(60)
                data = payload.encode() if isinstance(payload, str) else payload
                try:
                    self.send_response(status)
                    if ctype:
                        self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    route = self.path.split("?")[0]
                    if not (isinstance(pace, (int, float)) and pace > 0):
                        pace = server.paced.get(route)
                    if pace is None:
                        self.wfile.write(data)
                        return
                    self.wfile.flush()
                    server.started.setdefault(route, threading.Event()).set()
                    pieces = 20
                    step = max(1, -(-len(data) // pieces))
                    for at in range(0, len(data), step):
                        self.wfile.write(data[at:at + step])
                        self.wfile.flush()
                        time.sleep(pace / pieces)
                except OSError:
                    # The program went away mid-answer (killed while it received it).
                    self.close_connection = True

            def send_blob(self):
                size = int(self.path.split("size=")[1])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b"\0" * (1 << 20)
                left = size
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = self.socket.accept()
                sock.settimeout(30)
                conn = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                with server.lock:
                    server.connections.add(conn)
                return conn, addr

            def shutdown_request(self, request):
                with server.lock:
                    server.connections.discard(request)
                super().shutdown_request(request)

            def finish_request(self, request, client_address):
                try:
                    request.do_handshake()
                except (ssl.SSLError, OSError):
                    return
                super().finish_request(request, client_address)

        self.httpd = Server((host, port), Handler)
        self.address = "%s:%d" % (host, self.httpd.server_address[1])
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def default_answer(self, method, path):
        route = method + " " + path.split("?")[0]
        js = "application/json"
        if route == "GET /cert":
            return 200, js, json.dumps({"pem": self.pem, "fingerprint": self.fingerprint})
        if route == "GET /version":
            return 200, js, json.dumps({"name": "zelvio-receiver", "version": "3.1.4"})
        if route == "GET /healthz":
            return 200, "text/plain", "ok"
        if route == "POST /pair":
            answer = {"poste_id": "poste-7", "token": self.token, "receiver_version": "3.1.4",
                      "protocol_version": 1}
            if self.receiver_id:
                answer["receiver_id"] = self.receiver_id
            return 200, js, json.dumps(answer)
        if route == "GET /sync/meta":
            return 200, js, json.dumps({"receiver_id": self.receiver_id, "cabinet_id": "cab-1",
                                        "receiver_version": "3.1.4", "protocol_version": 1,
                                        "server_seq": 42, "cursor": 40,
                                        "practitioner_id": "prat-1"})
        return 404, "text/html", "<html><body>introuvable</body></html>"

    def enable_sync(self):
        self.sync = SyncStore(self.receiver_id)
        return self.sync

    def logged(self, route):
        with self.lock:
            return [r for r in self.requests if r["method"] + " " + r["path"].split("?")[0] == route]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def stop(self):
        """Goes down as a restarted server does, cutting the connections a client keeps open;
        `start` then serves again on the same port, certificate and sync state."""
        self.close()
        with self.lock:
            cut, self.connections = self.connections, set()
        for conn in cut:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def start(self):
        self.httpd = type(self.httpd)(self.httpd.server_address, self.httpd.RequestHandlerClass)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()


def main():
    variant = sys.argv[1] if len(sys.argv) > 1 else "normal"
    folder = tempfile.mkdtemp(prefix="zelvio-practice-")
    server = PracticeServer(folder, variant=variant.replace("tls12", "normal"),
                            tls12_only=variant == "tls12")
    print(json.dumps({"port": server.port, "fingerprint": server.fingerprint, "pem": server.pem,
                      "cert_file": server.cert_file, "key_file": server.key_file}), flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()
