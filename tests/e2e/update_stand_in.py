"""A stand-in for the maker's update service: HTTP on loopback serving /updates/latest.json and
one package signed with an Ed25519 key made per run.

`update_stand_in.py serve [--version V] [--port N]` prints one JSON line {"endpoint", "pubkey",
"version", "package", "sha256"} (the two values to start the program with, the version
offered, the package's URL and the SHA-256 of its bytes), logs each request it serves on
standard error, and serves until its standard input closes."""
import argparse
import base64
import hashlib
import http.server
import json
import os
import sys
import threading

if __name__ == "__main__" and os.path.exists("/usr/bin/python3") and \
        os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
    # Debian's Python has python3-cryptography, which signs the package.
    os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


class UpdateService:
    def __init__(self, version="0.2.0", port=0):
        key = Ed25519PrivateKey.generate()
        self.pubkey = base64.b64encode(
            key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()
        self.version = version
        self.package = ("zelvio %s for linux-x86_64\n" % version).encode() + os.urandom(4096)
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                service.requests.append(self.path)
                body = service.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not found"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                sys.stderr.write("update service: %s\n" % (fmt % args))

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        base = "http://127.0.0.1:%d" % self.server.server_address[1]
        name = "zelvio-%s-linux-x86_64.tar.gz" % version
        self.endpoint = base + "/updates/latest.json"
        self.package_url = base + "/updates/" + name
        manifest = {"version": version, "notes": "Corrections", "pub_date": "2026-12-30T09:00:00Z",
                    "platforms": {"linux-x86_64": {
                        "url": self.package_url,
                        "signature": base64.b64encode(key.sign(self.package)).decode()}}}
        self.files = {"/updates/latest.json": json.dumps(manifest).encode(),
                      "/updates/" + name: self.package}
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def line(self):
        return {"endpoint": self.endpoint, "pubkey": self.pubkey, "version": self.version,
                "package": self.package_url, "sha256": hashlib.sha256(self.package).hexdigest()}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main(argv):
    if argv[:1] != ["serve"]:
        sys.exit("usage: update_stand_in.py serve [--version V] [--port N]")
    parser = argparse.ArgumentParser(prog="update_stand_in.py serve")
    parser.add_argument("--version", default="0.2.0")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv[1:])
    service = UpdateService(args.version, args.port)
    print(json.dumps(service.line()), flush=True)
    sys.stdin.read()
    service.close()


if __name__ == "__main__":
    main(sys.argv[1:])
