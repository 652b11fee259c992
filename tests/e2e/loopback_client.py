"""The application's loopback bridge as the bridge program reaches it: the published file and
one HTTP request per connection."""
import http.client
import json
import os
import socket
import time


def bridge_file(app):
    return os.path.join(app.env["XDG_DATA_HOME"], "fr.zelvio.desktop", "vdds-bridge.json")


def read_bridge_info(app, timeout=60.0):
    """The published {port, token, pid}, once the bridge has written it."""
    path = bridge_file(app)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                info = json.load(f)
            if info.get("pid") == app.proc.pid:
                return info
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.05)
    raise AssertionError("vdds-bridge.json not written: %s" % path)


def request(info, method, path, body=None, headers=None, token=True, timeout=120):
    """(status, headers dict with lower-case names, body bytes) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=timeout)
    h = {"Connection": "close"}
    if token:
        h["x-zelvio-token"] = info["token"] if token is True else token
    if body is not None and not isinstance(body, (bytes, str)):
        body = json.dumps(body)
        h["Content-Type"] = "application/json"
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    conn.close()
    return out


def raw_request(info, data, timeout=60):
    """The whole answer to raw request bytes, read until the server closes."""
    with socket.create_connection(("127.0.0.1", info["port"]), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            c = s.recv(65536)
            if not c:
                break
            chunks.append(c)
    return b"".join(chunks)
