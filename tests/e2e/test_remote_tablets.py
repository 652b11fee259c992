"""Tablets on the port 9001 server, in a network namespace of the test's own: pairing, tablet
sessions, publishing, downloads and the outbox, driven through the bridge as the page would, with
a raw WebSocket client as the tablet and plain HTTP for the routes."""
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import mobile_fixtures as mf
from mobile_fixtures import request
from tablet_fixtures import Tablet, jpeg_frame, python_layout
from zelvio_client import catalog_sql, put_photo

IN_NETNS = mf.enter_namespace()


@unittest.skipUnless(IN_NETNS, "needs a network namespace")
class Tablets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelvio-e2e-tablets-")
        cls.app = mf.server_app()
        cls.bridge = cls.app.bridge
        cls.devices_path = os.path.join(cls.app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop",
                                        "remote_devices.json")
        cls.outbox = os.path.join(cls.app.env["XDG_DATA_HOME"], "fr.zelvio.desktop", "remote-outbox")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.tablets = []

    def tearDown(self):
        for t in self.tablets:
            t.close()

    def entries(self):
        with open(self.devices_path) as f:
            return json.load(f)

    def token_of(self, device_id):
        return [e for e in self.entries() if e["deviceId"] == device_id][-1]["token"]

    def pair(self):
        """A new pending entry's token."""
        return json.loads(self.bridge.call("remote_pairing_create")["qr"])["t"]

    def open(self, **kw):
        t = Tablet(**kw)
        self.tablets.append(t)
        return t

    def tablet(self, token=None, role="viewer", features=None, device_id="TAB-1", name="Tablette A"):
        """A registered tablet (a new pairing unless a token is given) and its welcome."""
        t = self.open(header=token or self.pair())
        self.assertEqual(t.status, 101)
        t.hello(role=role, features=features, device_id=device_id, name=name)
        welcome = t.message()
        self.assertEqual(welcome["type"], "welcome")
        return t, welcome

    def wait_events(self, name, count, pred=lambda p: True, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = [e["payload"] for e in self.bridge.all_events if e["event"] == name and pred(e["payload"])]
            if len(got) >= count:
                return got
            self.assertLess(time.time(), deadline, "%d %s events" % (count, name))
            time.sleep(0.05)

    def test_pairing_payload_window_and_file(self):
        before = len(self.wait_events("remote:devices", 0))
        first = self.bridge.call("remote_pairing_create")
        second = self.bridge.call("remote_pairing_create")
        self.assertEqual(list(second), ["qr", "deviceId", "expiresAt"])
        qr = json.loads(second["qr"])
        self.assertEqual(list(qr), sorted(qr))
        # devices.md shows the payload with its keys in the order they are written.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "devices.md")) as f:
            shown = re.search(r'^    (\{"h":.*\})$', f.read(), re.M).group(1)
        self.assertEqual(list(json.loads(shown)), list(qr))
        self.assertEqual(second["qr"], json.dumps(qr, separators=(",", ":"), ensure_ascii=False))
        self.assertEqual((qr["zelvio"], qr["v"], qr["p"], qr["h"], qr["mac"]),
                         ("remote", 1, 9001, mf.ADDRESS, mf.MAC.upper()))
        self.assertEqual(qr["pc"], self.bridge.call("get_hostname"))
        self.assertRegex(qr["t"], r"^[A-Za-z0-9_-]{32}$")
        with open(self.devices_path) as f:
            text = f.read()
        self.assertEqual(text, python_layout(text))
        pending = [e for e in json.loads(text) if e["status"] == "pending"]
        self.assertEqual([e["id"] for e in pending], [second["deviceId"]])
        self.assertNotEqual(first["deviceId"], second["deviceId"])
        self.assertEqual(stat.S_IMODE(os.stat(self.devices_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.devices_path)).st_mode), 0o700)
        created = pending[0]["createdAt"]
        stamp = lambda t: time.mktime(time.strptime(t[:19], "%Y-%m-%dT%H:%M:%S"))
        self.assertEqual(stamp(second["expiresAt"]) - stamp(created), 600)
        self.assertEqual(second["expiresAt"][19:], created[19:])
        self.wait_events("remote:devices", before + 2)

    def test_hello_token_sources_and_refusals(self):
        token = self.pair()
        for header, t in ((token, None), (None, token), ("caf\u00e9", token)):
            tab = self.open(header=header, token=t)
            self.assertEqual(tab.status, 101, (header, t))
            tab.hello(name="   ", role="")  # an empty role is the default, a viewer
            welcome = tab.message()
            self.assertEqual((list(welcome), list(welcome["payload"])), (["payload", "type"], ["connId", "pcName", "v"]))
            self.assertEqual(welcome["payload"]["v"], 1)
            # A viewer that nothing was published for: exactly the idle state.
            self.assertEqual(tab.quiet(), [{"payload": {"mode": "idle"}, "type": "state"}])
            tab.close()
        entry = [e for e in self.entries() if e["token"] == token][0]
        self.assertEqual((entry["status"], entry["deviceName"], entry["deviceId"]), ("active", "Tablette", "TAB-1"))
        for header, t in (("", token), (None, "inconnu"), (None, None)):
            tab = self.open(header=header, token=t)
            self.assertEqual(tab.status, 401, (header, t))
        self.app.wait_log("[Remote] Connexion refusée depuis 127.0.0.1 : jeton inconnu ou expiré")
        self.assertNotIn(token, self.app.log_text())
        status, headers, body = request("GET", "/remote/thumb/x?t=inconnu")
        self.assertEqual((status, body.decode()), (401, "Appareil non appairé"))
        for method, path in (("POST", "/remote/thumb/x"), ("DELETE", "/remote/ws"),
                             ("PUT", "/remote/outbox/a/b")):
            status, headers, _ = request(method, path, body=b"x" * 10)
            self.assertEqual((status, headers.get("allow")), (405, "GET"), (method, path))
        self.assertEqual(request("GET", "/remote/ws?t=" + token)[0], 400)  # no upgrade

    def test_bad_hellos_end_the_session(self):
        token = self.pair()
        for op, data in ((9, b""), (2, b"\x01"), (1, b'{"type":"ping"}'), (1, b"{"),
                         (1, b'{"type":"hello"}'), (1, b'{"type":"hello","payload":{"deviceName":null}}'),
                         (1, b'{"type":"hello","payload":{"v":1.0}}')):
            tab = self.open(header=token)
            tab.send(op, data)
            with self.assertRaises(mf.Closed, msg=data):
                tab.message()
        for payload, text in (({}, "Mettez à jour l'appli Zelvio sur cet appareil."),
                              ({"v": 2}, "Mettez à jour Zelvio sur le PC.")):
            tab = self.open(header=token)
            tab.send_json({"type": "hello", "payload": payload})
            self.assertEqual(tab.message(), {"payload": {"code": "version", "message": text}, "type": "error"})
            self.assertTrue(tab.closed_by_server())
        # Roles this workstation does not serve, however close to one; a hello past 16 KiB.
        refused = {"payload": {"code": "role", "message": "Rôle d'appareil inconnu de ce poste : "
                                                          "« viewer » ou « inbox » attendu."},
                   "type": "error"}
        for role in ("Inbox", "VIEWER", " inbox", "tablette", "r" * 15000):
            tab = self.open(header=token)
            tab.hello(role=role)
            self.assertEqual(tab.message(), refused, role[:20])
            self.assertTrue(tab.closed_by_server())
        for hello in ({"role": "r" * 500000}, {"name": "T" * 17000}):
            tab = self.open(header=token)
            try:
                tab.hello(**hello)
            except OSError:
                pass  # closed while the hello was still going out
            with self.assertRaises((mf.Closed, OSError), msg=list(hello)):
                tab.message()
        self.app.wait_log("[Remote] 127.0.0.1 : rôle inconnu, fermeture")
        self.app.wait_log("[Remote] 127.0.0.1 : pas de hello valide, fermeture")
        self.app.wait_log("[Remote] 127.0.0.1 : protocole 2 au lieu de 1")
        self.app.wait_log("[Remote] 127.0.0.1 : protocole 0 au lieu de 1")
        # None of them registered the pending entry.
        self.assertEqual([e["status"] for e in self.entries() if e["token"] == token], ["pending"])

    def test_publishing_thumbnails_and_messages_from_tablets(self):
        # The idle state empties what other tests published.
        self.bridge.call("remote_publish", {"message": {"type": "state", "payload": {"mode": "idle"}}})
        token = self.pair()
        one, w1 = self.tablet(token, device_id="TAB-V")
        two, w2 = self.tablet(token, device_id="TAB-V")
        inbox, _ = self.tablet(role="inbox", features=["inbox"], device_id="TAB-I", name="Boîte")
        for t in (one, two):
            self.assertEqual(t.message()["type"], "state")
        self.assertEqual(self.bridge.call("remote_connected_count"), 2)
        thumb = os.path.join(self.root, "t1.jpg")
        with open(thumb, "wb") as f:
            f.write(b"\xff\xd8thumb\xff\xd9")
        gallery = {"type": "gallery", "payload": {"photos": [{"id": "p1", "thumb": thumb}, {"id": "p2", "thumb": ""},
                                                             {"id": "p3", "thumb": os.path.join(self.root, "none.jpg")}]}}
        self.bridge.call("remote_publish", {"message": gallery, "skip": w1["payload"]["connId"]})
        got = two.message()
        self.assertEqual(got, {"payload": {"photos": [{"id": "p1"}, {"id": "p2"}, {"id": "p3"}]}, "type": "gallery"})
        self.assertEqual(one.quiet(), [])
        self.assertEqual(inbox.quiet(), [])
        vtoken = token
        status, headers, body = request("GET", "/remote/thumb/p1", headers={"x-zelvio-token": vtoken})
        self.assertEqual((status, headers["content-type"], headers["cache-control"], body),
                         (200, "image/jpeg", "no-store", b"\xff\xd8thumb\xff\xd9"))
        self.assertEqual(request("GET", "/remote/thumb/p2?t=" + vtoken)[0], 404)
        self.assertEqual(request("GET", "/remote/thumb/p3?t=" + vtoken)[0], 404)
        status, _, body = request("GET", "/remote/thumb/p9?t=" + vtoken)
        self.assertEqual((status, body.decode()), (403, "Photo hors de la séance en cours"))
        # A viewer arriving later gets the cached view after its welcome.
        late, _ = self.tablet(token, device_id="TAB-V")
        self.assertEqual([m["type"] for m in late.quiet()], ["state", "gallery"])

        # What tablets send: a log line (one line, escaped), commands relayed to the page.
        one.send_json({"type": "log", "msg": "ligne\nfausse" + "x" * 400})
        self.app.wait_log("[Remote] Tablette A signale : ligne\\nfausse" + "x" * 288 + "\n")
        # Past the hello, messages up to 1 MiB are taken.
        for msg in ({"type": "zoom", "payload": {"level": 2, "note": "n" * 100000}},
                    {"type": "hello", "payload": {"v": 1}}):
            one.send_json(msg)
            ev = self.bridge.wait_event("remote:command", pred=lambda p, m=msg: p["msg"] == m)
            self.assertEqual((ev["connId"], ev["deviceName"]), (w1["payload"]["connId"], "Tablette A"))

        # Forgetting the device closes every session it has open.
        entry_id = [e["id"] for e in self.entries() if e["token"] == token][0]
        device = [d for d in self.bridge.call("remote_devices_list") if d["id"] == entry_id][0]
        self.assertTrue(device["viewing"])
        self.bridge.call("remote_device_forget", {"id": device["id"]})
        for t in (one, two, late):
            self.assertTrue(t.closed_by_server())
        for w in (w1, w2):
            self.wait_events("remote:disconnected", 1, lambda p, w=w: p["connId"] == w["payload"]["connId"])
        self.assertEqual(self.bridge.call("remote_connected_count"), 0)
        self.assertEqual(request("GET", "/remote/thumb/p1?t=" + vtoken)[0], 401)

    def test_a_thumbnail_served_again_and_again_keeps_its_bytes(self):
        """Keep-alive answers of a cached thumbnail, byte for byte, in both HTTP versions and
        after its file changes."""
        token = self.pair()
        self.tablet(token, device_id="TAB-W")
        thumb = os.path.join(self.root, "t-wire.jpg")
        with open(thumb, "wb") as f:
            f.write(b"\xff\xd8" + b"a" * 100000 + b"\xff\xd9")
        self.bridge.call("remote_publish", {"message": {"type": "gallery", "payload": {"photos": [
            {"id": "w1", "thumb": thumb}]}}})

        def raw(*requests):
            """Everything the server sends back on one connection for the requests."""
            s = socket.create_connection(("127.0.0.1", mf.PORT), timeout=60)
            try:
                s.sendall(b"".join(b"GET /remote/thumb/w1 " + r + b"x-zelvio-token: " + token.encode() + b"\r\n\r\n"
                                   for r in requests))
                s.shutdown(socket.SHUT_WR)
                out = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        return out
                    out += chunk
            finally:
                s.close()

        def answer(body, version=b"1.1", connection=b""):
            return (b"HTTP/" + version + b" 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: no-store\r\n" +
                    connection + b"Content-Length: %d\r\n\r\n" % len(body) + body)

        keep, close = b"HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        old = b"\xff\xd8" + b"a" * 100000 + b"\xff\xd9"
        # Read, then cached, then served from the cache again and again; the last one closes.
        self.assertEqual(raw(keep, keep, keep, keep, close), answer(old) * 4 + answer(old, connection=b"Connection: close\r\n"))
        self.assertEqual(raw(b"HTTP/1.0\r\n"), answer(old, b"1.0"))
        self.assertEqual(raw(b"HTTP/1.0\r\nConnection: keep-alive\r\n", b"HTTP/1.0\r\n"),
                         answer(old, b"1.0", b"Connection: keep-alive\r\n") + answer(old, b"1.0"))
        # A new file of the same name is served at once, by every connection.
        new = b"\xff\xd8" + b"b" * 30000 + b"\xff\xd9"
        with open(thumb + ".part", "wb") as f:
            f.write(new)
        os.replace(thumb + ".part", thumb)
        self.assertEqual(raw(keep, keep, close), answer(new) * 2 + answer(new, connection=b"Connection: close\r\n"))
        self.bridge.call("remote_publish", {"message": {"type": "state", "payload": {"mode": "idle"}}})

    def test_outbox_over_http_and_websocket(self):
        inbox, _ = self.tablet(role="inbox", features=["inbox"], device_id="TAB-IN", name="Boîte")
        token = self.token_of("TAB-IN")
        second, _ = self.tablet(token, role="inbox", features=["inbox"], device_id="TAB-IN", name="Boîte")
        self.assertEqual(inbox.quiet(), [])  # no cached state for an inbox
        device = [d for d in self.bridge.call("remote_devices_list") if d["canReceive"] and d["connected"]][0]
        self.assertFalse(device["viewing"])
        src = os.path.join(self.root, "src")
        for sub in ("one", "two", "x.jpg"):
            os.makedirs(os.path.join(src, sub))
        files = {"photo.JPG": os.urandom(300000), "scan.tif": b"tiff", "one/a.jpg": b"first", "two/a.jpg": b"second"}
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        batch = "0b5e3a52-8a34-4c1e-9d3f-6f1f2f3a4b5c"
        paths = [os.path.join(src, p) for p in ("photo.JPG", "scan.tif", "x.jpg", "missing.jpg", "one/a.jpg", "two/a.jpg")]
        self.assertIsNone(self.bridge.call("remote_send_files", {"deviceId": device["id"], "batchId": batch, "paths": paths}))
        offers = [inbox.message(), second.message()]
        self.assertEqual(offers[0], offers[1])
        self.assertEqual(offers[0]["type"], "outbox")
        offer = offers[0]["payload"]
        self.assertEqual([f["name"] for f in offer["files"]], ["photo.JPG", "a.jpg", "a-2.jpg"])
        for f, content in zip(offer["files"], (files["photo.JPG"], b"first", b"second")):
            status, headers, body = request("GET", "/remote/outbox/%s/%s" % (batch, f["id"]), headers={"x-zelvio-token": token})
            self.assertEqual((status, headers["content-type"], headers["cache-control"]), (200, f["mime"], "no-store"))
            self.assertEqual((body, f["size"], f["sha256"]), (content, len(content), hashlib.sha256(content).hexdigest()))
        on_disk = os.path.join(self.outbox, batch, "photo.JPG")
        sha = subprocess.run(["sha256sum", on_disk], capture_output=True, text=True, check=True).stdout.split()[0]
        self.assertEqual(sha, offer["files"][0]["sha256"])
        # Another tablet's token does not reach this batch.
        other, _ = self.tablet(role="inbox", features=["inbox"], device_id="TAB-OTHER")
        self.assertEqual(request("GET", "/remote/outbox/%s/1?t=%s" % (batch, self.token_of("TAB-OTHER")))[0], 404)

        ids = [f["id"] for f in offer["files"]]
        on_batch = lambda state, b=batch: (lambda p: p["batchId"] == b and p["state"] == state)
        inbox.send_json({"type": "outbox:saved", "payload": {"batchId": batch, "fileId": ids[0]}})
        ev = self.bridge.wait_event("remote:outbox", pred=lambda p: p["batchId"] == batch and p["saved"] == 1)
        self.assertEqual(ev["state"], "sending")
        self.assertEqual(request("GET", "/remote/outbox/%s/%s" % (batch, ids[0]), headers={"x-zelvio-token": token})[0], 404)
        second.send_json({"type": "outbox:failed", "payload": {"batchId": batch, "fileId": ids[1], "reason": "plein"}})
        ev = self.bridge.wait_event("remote:outbox", pred=lambda p: p["batchId"] == batch and p["failed"] == 1)
        self.assertEqual(ev["state"], "sending")
        second.send_json({"type": "outbox:saved", "payload": {"batchId": batch, "fileId": ids[2]}})
        ev = self.bridge.wait_event("remote:outbox", pred=on_batch("partial"))
        self.assertEqual((ev["saved"], ev["failed"], ev["total"], ev["reason"]), (2, 1, 3, None))
        self.assertTrue(os.path.exists(os.path.join(self.outbox, batch, "a.jpg")))
        inbox.send_json({"type": "outbox:saved", "payload": {"batchId": batch, "fileId": ids[1]}})
        self.bridge.wait_event("remote:outbox", pred=on_batch("done"))
        self.assertFalse(os.path.exists(os.path.join(self.outbox, batch)))

        # A batch cancelled from the page is withdrawn from the connected inboxes.
        batch2 = "1c6f4b63-9b45-4d2f-8e4a-7a2a3b4c5d6e"
        self.bridge.call("remote_send_files", {"deviceId": device["id"], "batchId": batch2,
                                               "paths": [os.path.join(src, "scan.tif"), os.path.join(src, "one/a.jpg")]})
        self.assertEqual(inbox.message()["payload"]["batchId"], batch2)
        self.bridge.call("remote_outbox_cancel", {"batchId": batch2})
        self.assertEqual(inbox.message(), {"payload": {"batchId": batch2}, "type": "outbox:cancel"})
        self.bridge.call("remote_outbox_cancel", {"batchId": batch2})
        self.assertEqual(len(self.wait_events("remote:outbox", 1, on_batch("cancelled", batch2))), 1)
        self.assertFalse(os.path.exists(os.path.join(self.outbox, batch2)))

    def test_photo_route_renders_the_published_photo(self):
        token = self.pair()
        viewer, _ = self.tablet(token, device_id="TAB-P")
        self.bridge.call("remote_publish", {"message": {"type": "view", "payload": {"photoId": "ph-big"}}})
        self.bridge.call("remote_publish", {"message": {"type": "gallery", "payload": {"photos": [
            {"id": "ph-big"}, {"id": "ph-none"}]}}})
        status, _, body = request("GET", "/remote/photo/ph-big?t=%s&seq=1" % token)
        self.assertEqual((status, body.decode()), (500, "Catalogue non ouvert"))
        catalog = os.path.join(self.root, "Catalogue")
        self.bridge.call("catalog_create", {"params": {"path": catalog}})
        catalog_sql(catalog, "INSERT INTO patients (id, nom, prenom) VALUES ('pat', 'Martin', 'Léa')")
        catalog_sql(catalog, "INSERT INTO sessions (id, patient_id) VALUES ('ses', 'pat')")
        put_photo(catalog, "pat", "ses", "ph-big", width=6000, height=4000)
        put_photo(catalog, "pat", "ses", "ph-none", proxy_path=None, raw_path=None)
        big = subprocess.run(
            ["/usr/bin/python3", "-c", "import sys, PIL.Image as I; I.new('RGB', (6000, 4000), (180, 90, 40))"
             ".save(sys.argv[1], quality=90)",
             os.path.join(catalog, "media/patients/pat/sessions/ses/proxy/ph-big.jpg")], check=True)
        self.assertEqual(big.returncode, 0)
        status, headers, body = request("GET", "/remote/photo/ph-big?seq=1", headers={"x-zelvio-token": token})
        self.assertEqual((status, headers["content-type"], headers["cache-control"]), (200, "image/jpeg", "no-store"))
        w, h, sampling, marker = jpeg_frame(body)
        self.assertEqual((w, h, marker), (2048, 1365, 0xC0))
        self.assertEqual(sampling, [(2, 2), (1, 1), (1, 1)])
        # The same key again is the same bytes; a repeated seq is refused.
        self.assertEqual(request("GET", "/remote/photo/ph-big?seq=1&t=" + token)[2], body)
        self.assertEqual(request("GET", "/remote/photo/ph-big?seq=1&seq=2&t=" + token)[0], 400)
        status, _, text = request("GET", "/remote/photo/ph-none?seq=1&t=" + token)
        self.assertEqual((status, text.decode()), (500, "Aucun fichier source pour cette photo"))
        self.assertEqual(request("GET", "/remote/photo/ph-other?t=" + token)[0], 403)


if __name__ == "__main__":
    unittest.main()
