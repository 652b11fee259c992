"""A stand-in for the practice server: HTTPS on loopback with a certificate made per run,
scripted answers and a log of the requests it received.

Used by the end-to-end tests (imported) and by the C++ tests (run as a program with a variant,
`normal`, `tls12`, `expired`, `other-host`…: it prints one JSON line {"port", "fingerprint", "pem",
"cert_file", "key_file"} and serves until its standard input closes).

Run as a program, it keeps its certificate and key in a folder of its own under the temporary
directory and removes it as it ends: when its standard input closes or at SIGTERM, SIGINT or
SIGHUP (`serve`, which needs them only to start, removes them at once).

`practice_stand_in.py serve [--port N]` runs a practice server for a trial on one machine
(`TrialPracticeServer`): it prints one JSON line {"address", "fingerprint", "code",
"practitionerId", "receiverId", "envoiAlias", "serveurs", "port"} and serves pairing,
replication, media and case codes until its standard input closes."""
import bisect
import contextlib
import datetime
import faulthandler
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import uuid

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError:  # another python3 than Debian's, which has python3-cryptography
    if __name__ == "__main__" and os.path.exists("/usr/bin/python3") and \
            os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise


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
        # hash -> status of DELETE; unscripted: 409 while a photo row held here names the hash,
        # else 204
        self.erasures = {}
        self.faults = {}          # "METHOD /path" -> [(status, ctype, body), ...]
        self.put_limit = None     # bytes of PUT bodies taken before PUTs fail with 500
        # One entry a push request, taken in order (None: the normal answer): "refuse" answers 500
        # taking nothing; "lose" takes the rows and answers 500, as a proxy that lost the answer;
        # "hold" takes them and holds the answer until `released` is set.
        self.push_plan = []
        self.released = threading.Event()
        self.media_seconds = 0    # a whole original's GET is spread over this long
        # handler -> the pushing workstation's device id, as the server knows it from its
        # pairing; None: a name made of the token's end.
        self.device_of = None

    def copy(self):
        """What the server holds (rows, numbering, media), as a copy of its data taken now."""
        return {"rows": [dict(r) for r in self.rows], "seq": self.seq,
                "media": {h: bytes(b) for h, b in self.media.items()},
                "complete": set(self.complete)}

    def restore(self, copy):
        """The server's data put back from a `copy` taken earlier: what came since is gone and
        the numbering goes on from the copy's."""
        self.rows = [dict(r) for r in copy["rows"]]
        self.seq = copy["seq"]
        self.media = {h: bytes(b) for h, b in copy["media"].items()}
        self.complete = set(copy["complete"])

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

    def still_named(self, digest):
        """Whether a photo row held here names `digest` while no deletion held here names that
        photo, its session or its patient."""
        deleted = {r["record_id"] for r in self.rows if r["table_name"] == "tombstones"}
        held = {}
        for r in self.rows:
            if r["table_name"] in ("photos", "sessions"):
                held.setdefault(r["table_name"], []).append(json.loads(r["payload_json"]))
        patient_of = {s.get("id"): s.get("patient_id") for s in held.get("sessions", [])}
        return any(p.get("raw_content_hash") == digest and
                   not {"photos/%s" % p.get("id"), "sessions/%s" % p.get("session_id"),
                        "patients/%s" % patient_of.get(p.get("session_id"))} & deleted
                   for p in held.get("photos", []))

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
            device = self.device_of(handler) if self.device_of else \
                "poste-" + handler.headers.get("Authorization", "")[-6:]
            accepted, ignored = self.add_rows(rows, device)
            if plan == "lose":
                return 500, js, json.dumps({"error": "réponse perdue"})
            answer = json.dumps({"accepted": accepted, "ignored": ignored, "server_seq": self.seq})
            return (200, js, answer, self.released) if plan == "hold" else (200, js, answer)
        if route == "GET /sync/pull":
            since = int(query.get("since", "0"))
            # The rows stand in their order of number: a page is found, not read off every row,
            # so that a server holding many rows answers a pull as fast as one holding few.
            start = bisect.bisect_right(self.rows, since, key=lambda r: r["server_seq"])
            page = self.rows[start:start + self.page_size]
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
                status = self.erasures.get(digest) or (409 if self.still_named(digest) else 204)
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
                if not scripted:
                    scripted = server.route(self, body)
                    if scripted is True:
                        return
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

    def route(self, handler, body):
        """An answer of a subclass's own routes, consulted before the sync store's; None here."""
        return None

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


ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CHECK_TAG = os.environ.get("ZELVIO_TAG_ENVOI_CHECK", "zelvio-envoi-controle-v1").encode()

# Columns a case picked up by code carries, as the program's own case packages do: always, and
# only when the identity is kept.
ENVOI_COLUMNS = {
    "patients": (("id", "nom", "prenom", "created_at", "updated_at"),
                 ("date_naissance", "email", "telephone", "notes")),
    "sessions": (("id", "patient_id", "captured_at", "status", "created_at", "updated_at"),
                 ("title", "notes")),
    "photos": (("id", "session_id", "original_filename", "mime_type", "byte_size", "width",
                "height", "orientation", "rating", "color_label", "raw_content_hash",
                "created_at", "updated_at"), ("notes",)),
}


def random_symbols(n):
    return "".join(ALPHABET[b & 31] for b in os.urandom(n))


def envoi_check_value(secret, fingerprint):
    """The last 8 symbols of a case code: they bind its secret to the server's certificate."""
    d = hashlib.sha256(CHECK_TAG + b"\0" + secret.encode() + b"\0" + fingerprint.lower().encode()).digest()
    v = int.from_bytes(d[:5], "big")
    return "".join(ALPHABET[(v >> (5 * i)) & 31] for i in range(7, -1, -1))


def js(status, value):
    return status, "application/json", json.dumps(value)


class TrialPracticeServer(PracticeServer):
    """A practice server for a trial on one machine: pairing by one code for one practitioner,
    a token of its own for each workstation paired, the sync store, and case codes (creation,
    list, cancellation and the pickup that the relay brings to it), built from the rows and
    originals the workstations replicated."""

    def __init__(self, folder, host="127.0.0.1", port=0, practitioner_id="prat-1",
                 receiver_id="recv-1", envoi_alias="ABCDE"):
        super().__init__(folder, host=host, port=port, receiver_id=receiver_id)
        # A row's origin is the device paired under the pushing token, as on the practice
        # server: a workstation leaves out the edits of its own device when it pulls.
        self.enable_sync().device_of = lambda h: self.devices.get(self.token_of(h), "")
        self.practitioner_id = practitioner_id
        self.envoi_alias = envoi_alias
        code = random_symbols(8)
        self.pairing_code = code[:4] + "-" + code[4:]
        self.postes = {}   # token -> poste id
        self.devices = {}  # token -> device id given at pairing
        self.envois = {}   # envoi id -> record kept, with its secret, rows and files
        self.trial_lock = threading.Lock()

    def describe(self):
        return {"address": self.address, "fingerprint": self.fingerprint,
                "code": self.pairing_code, "practitionerId": self.practitioner_id,
                "receiverId": self.receiver_id, "envoiAlias": self.envoi_alias,
                "serveurs": [{"id": self.receiver_id, "envoiAlias": self.envoi_alias}],
                "port": self.port}

    def route(self, handler, body):
        method, path = handler.command, handler.path.split("?")[0]
        if method == "POST" and path == "/pair":
            return self.pair(body)
        if path == "/envoi" or path.startswith("/envoi/"):
            return self.pickup(handler, method, path)
        if not (path.startswith("/sync/") or path.startswith("/media/") or path == "/envois"
                or path.startswith("/envois/")):
            return None
        with self.trial_lock:
            known = self.token_of(handler) in self.postes
        if not known:
            return js(401, {"error": "Poste inconnu du serveur du cabinet."})
        if path == "/envois" and method == "POST":
            return self.create_envoi(json.loads(body or b"{}"))
        if path == "/envois" and method == "GET":
            with self.trial_lock:
                return js(200, [e["resume"] for e in self.envois.values()])
        if path.startswith("/envois/") and method == "DELETE":
            with self.trial_lock:
                envoi = self.envois.get(path[len("/envois/"):])
                if not envoi or envoi["resume"]["etat"] != "attente":
                    return js(404, {"error": "envoi inconnu"})
                envoi["resume"]["etat"] = "annule"
            return 204, None, ""
        return None

    @staticmethod
    def token_of(handler):
        return handler.headers.get("Authorization", "")[len("Bearer "):]

    def pair(self, body):
        try:
            request = json.loads(body)
        except ValueError:
            return js(400, {"error": "requête illisible"})
        given = str(request.get("code", "")).replace("-", "").replace(" ", "").upper()
        if given != self.pairing_code.replace("-", ""):
            return js(403, {"error": "Code d'appairage inconnu : prenez celui que le serveur a affiché."})
        if request.get("practitioner_id") != self.practitioner_id:
            return js(403, {"error": "Ce serveur ne connaît que le praticien " + self.practitioner_id + "."})
        token = "jeton-" + hashlib.sha256(os.urandom(16)).hexdigest()[:24]
        device = str(request.get("device_id", ""))
        with self.trial_lock:
            # One poste a device: a device paired again keeps its poste, under a new token.
            same = [t for t, d in self.devices.items() if d == device]
            poste = self.postes[same[0]] if same else "poste-%d" % (len(set(self.postes.values())) + 1)
            if same:
                sys.stderr.write("practice stand-in: %s paired again (device %s)\n" % (poste, device))
            self.postes[token] = poste
            self.devices[token] = device
        return js(200, {"poste_id": poste, "token": token, "receiver_version": "3.1.4",
                        "protocol_version": 1, "receiver_id": self.receiver_id})

    def held_row(self, table, rid):
        with self.lock:
            for r in self.sync.rows:
                if (r["table_name"], r["record_id"]) == (table, rid):
                    return json.loads(r["payload_json"])
        return None

    def create_envoi(self, demande):
        keep = bool(demande.get("garderIdentite"))
        secret = random_symbols(12)
        envoi_id = str(uuid.uuid4())

        def rekey(rid):
            return str(uuid.UUID(bytes=hashlib.sha256((secret + rid).encode()).digest()[:16]))

        def content(table, row, **changes):
            always, identity = ENVOI_COLUMNS[table]
            out = {k: row[k] for k in always + (identity if keep else ()) if row.get(k) is not None}
            out.update(changes)
            return {"table": table, "id": out["id"], "updated_at": out.get("updated_at", ""),
                    "contenu": out}

        patients, sessions, photos, files = [], [], [], {}
        for pid in demande.get("photoIds", []):
            photo = self.held_row("photos", pid)
            if photo is None:
                return js(422, {"error": "Le serveur du cabinet ne connaît pas la photo %s : "
                                         "synchronisez ce poste avant de l'envoyer." % pid})
            digest = photo.get("raw_content_hash")
            with self.lock:
                data = self.sync.media.get(digest) if digest in self.sync.complete else None
            if data is None:
                return js(422, {"error": "L'original de la photo %s n'est pas encore sur le serveur "
                                         "du cabinet : synchronisez ce poste." % pid})
            session = self.held_row("sessions", photo["session_id"]) or {}
            patient = self.held_row("patients", session.get("patient_id")) or {}
            if not session or not patient:
                return js(422, {"error": "Séance ou patient de la photo %s inconnus." % pid})
            if session["id"] not in [s["id"] for s in sessions]:
                sessions.append(session)
            if patient["id"] not in [p["id"] for p in patients]:
                patients.append(patient)
            photos.append(photo)
            files[digest] = bytes(data)
        if not photos:
            return js(422, {"error": "Aucune photo à envoyer."})
        lignes = []
        for i, p in enumerate(patients):
            names = {} if keep else {"nom": "anonyme" if len(patients) == 1 else "anonyme %d" % (i + 1),
                                     "prenom": "Patient"}
            lignes.append(content("patients", p, id=rekey(p["id"]), **names))
        lignes += [content("sessions", s, id=rekey(s["id"]), patient_id=rekey(s["patient_id"]))
                   for s in sessions]
        lignes += [content("photos", p, id=rekey(p["id"]), session_id=rekey(p["session_id"]))
                   for p in photos]
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = now.strftime("%Y-%m-%d %H:%M:%S")
        case_id = rekey("case:" + envoi_id)
        titre = demande.get("titre") or "Cas"
        lignes.append({"table": "clinical_cases", "id": case_id, "updated_at": stamp,
                       "contenu": {"id": case_id, "title": titre, "created_at": stamp, "updated_at": stamp,
                                   "photo_ids": json.dumps([rekey(p["id"]) for p in photos])}})
        poids = sum(len(d) for d in files.values())
        expire = (now + datetime.timedelta(days=int(demande.get("jours") or 7))).date().isoformat()
        retrait = {"format": 1, "catalogue": demande.get("catalogue", 1),
                   "appli": demande.get("appli", ""), "creeLe": now.isoformat(timespec="seconds"),
                   "casId": case_id, "titre": titre, "photos": len(photos), "poids": poids,
                   "identiteGardee": keep, "emetteur": demande.get("emetteur"), "lignes": lignes,
                   "fichiers": [{"empreinte": h, "taille": len(d)} for h, d in files.items()]}
        resume = {"id": envoi_id, "titre": titre, "creeLe": retrait["creeLe"], "expireLe": expire,
                  "etat": "attente", "retireLe": None, "photos": len(photos), "poids": poids,
                  "octetsServis": 0, "identiteGardee": keep}
        with self.trial_lock:
            self.envois[envoi_id] = {"secret": secret, "retrait": retrait, "files": files,
                                     "resume": resume}
        return js(201, {"id": envoi_id, "secret": secret,
                        "controle": envoi_check_value(secret, self.fingerprint), "expireLe": expire,
                        "photos": len(photos), "poids": poids, "avertissements": []})

    def pickup(self, handler, method, path):
        secret = handler.headers.get("X-Zelvio-Envoi-Secret", "")
        with self.trial_lock:
            envoi = next((e for e in self.envois.values() if e["secret"] == secret), None)
            if envoi is None or envoi["resume"]["etat"] != "attente":
                return js(404, {"error": "Ce code ne correspond à aucun envoi en attente."})
            if method == "GET" and path == "/envoi":
                return js(200, envoi["retrait"])
            if method == "POST" and path == "/envoi/termine":
                envoi["resume"]["etat"] = "retire"
                envoi["resume"]["retireLe"] = datetime.datetime.now(
                    datetime.timezone.utc).isoformat(timespec="seconds")
                return js(200, {})
            data = envoi["files"].get(path[len("/envoi/fichier/"):]) if method == "GET" else None
            if data is None:
                return js(404, {"error": "absent"})
            start = 0
            rng = handler.headers.get("Range")
            if rng:
                start = int(rng[len("bytes="):].rstrip("-"))
                if start >= len(data):
                    return 416, "text/plain", ""
            envoi["resume"]["octetsServis"] += len(data) - start
            return (206 if rng else 200), "application/octet-stream", data[start:]


@contextlib.contextmanager
def own_folder():
    """A folder for the certificate and key, removed as the program ends, by the end of its
    standard input or by a signal."""
    def end(signum, _frame):
        raise SystemExit(128 + signum)

    ending = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
    for s in ending:
        signal.signal(s, end)
    folder = tempfile.mkdtemp(prefix="zelvio-practice-")
    try:
        yield folder
    finally:
        # A second signal must not cut the removal short.
        for s in ending:
            signal.signal(s, signal.SIG_IGN)
        shutil.rmtree(folder, ignore_errors=True)


def serve(argv):
    port = 0
    if argv[:1] == ["--port"] and len(argv) == 2 and argv[1].isdigit():
        port = int(argv[1])
    elif argv:
        sys.stderr.write("usage: practice_stand_in.py serve [--port N]\n")
        return 2
    with own_folder() as folder:
        server = TrialPracticeServer(folder, port=port)
        # Loaded: a process killed outright leaves nothing behind either.
        shutil.rmtree(folder, ignore_errors=True)
        print(json.dumps(server.describe()), flush=True)
        sys.stdin.read()
        server.close()
    return 0


def main():
    # A test that finds it hanging asks where, by SIGUSR1.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    if sys.argv[1:2] == ["serve"]:
        sys.exit(serve(sys.argv[2:]))
    variant = sys.argv[1] if len(sys.argv) > 1 else "normal"
    with own_folder() as folder:
        # The files stay while it serves: a test may hand them to another server.
        server = PracticeServer(folder, variant=variant.replace("tls12", "normal"),
                                tls12_only=variant == "tls12")
        print(json.dumps({"port": server.port, "fingerprint": server.fingerprint,
                          "pem": server.pem, "cert_file": server.cert_file,
                          "key_file": server.key_file}), flush=True)
        sys.stdin.read()
        server.close()


if __name__ == "__main__":
    main()
