"""What the desktop pages may reach: loopback and the application's own schemes, nothing
else; the asset scheme serves only the cache and the open catalogue; the preview scheme
answers the page as it answers a bridge client."""
import base64
import http.server
import json
import os
import socket
import threading
import time
import unittest

from zelvio_client import App


class Ok(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class Counting:
    """A listener on 127.0.0.2 that counts the connections it is given."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            c.close()


class PolicyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(frontend="desktop")
        cls.app.bridge.wait_page()
        cls.ok = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Ok)
        threading.Thread(target=cls.ok.serve_forever, daemon=True).start()
        cls.far = Counting()

    @classmethod
    def tearDownClass(cls):
        cls.ok.shutdown()
        cls.far.sock.close()
        cls.app.stop()

    def page(self, script):
        return self.app.bridge.eval(script)

    def test_loopback_is_reached_and_other_hosts_are_not(self):
        far = "127.0.0.2:%d" % self.far.port
        got = self.page("""
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
            const near = await fetch('http://127.0.0.1:%d/x').then(r => r.text(), e => 'refused');
            const far = await fetch('http://%s/x').then(r => 'answered', e => 'refused');
            let ws = 'opened';
            try {
              const s = new WebSocket('ws://%s/');
              ws = await new Promise(ok => { s.onopen = () => ok('opened'); s.onerror = () => ok('refused'); });
            } catch (e) { ws = 'refused'; }
            await new Promise(r => setTimeout(r, 300));
            return {near, far, ws, seen};""" % (self.ok.server_address[1], far, far))
        self.assertEqual(got["near"], "ok")
        self.assertEqual((got["far"], got["ws"]), ("refused", "refused"))
        self.assertIn("connect-src http://%s/x" % far, got["seen"])
        self.assertTrue(any(s.startswith("connect-src ws://%s" % far) for s in got["seen"]), got["seen"])
        self.assertEqual(self.far.accepted, 0)

    def test_navigation_away_from_the_application_is_refused(self):
        self.page("location.href = 'http://127.0.0.2:%d/away'; return null;" % self.far.port)
        time.sleep(1.0)
        self.assertEqual(self.page("return location.href;"), "zelvio-app://localhost/")
        self.assertEqual(self.page("return !!window.__ZELVIO__;"), True)
        self.assertEqual(self.far.accepted, 0)

    def test_asset_scheme_serves_only_the_cache(self):
        cache = os.path.join(self.app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop")
        os.makedirs(cache, exist_ok=True)
        inside = os.path.join(cache, "vignette été.png")
        with open(inside, "wb") as f:
            f.write(b"\x89PNG\x00\x01\xff")
        outside = os.path.join(self.app.root, "secret.txt")
        with open(outside, "w") as f:
            f.write("secret")
        link = os.path.join(cache, "lien.txt")
        if not os.path.islink(link):
            os.symlink(outside, link)
        cases = {inside: 200, outside: 403, os.path.join(cache, "..", "..", "..", "secret.txt"): 403,
                 link: 403, os.path.join(cache, "absent.png"): 404}
        got = self.page("""
            const out = {};
            for (const p of %s) {
              const r = await fetch('asset://localhost/' + encodeURIComponent(p));
              out[p] = {status: r.status, body: btoa(String.fromCharCode(...new Uint8Array(await r.arrayBuffer())))};
            }
            return out;""" % json.dumps(list(cases)))
        self.assertEqual({p: v["status"] for p, v in got.items()}, cases)
        self.assertEqual(base64.b64decode(got[inside]["body"]), b"\x89PNG\x00\x01\xff")
        self.assertNotIn("secret", base64.b64decode(got[link]["body"]).decode("utf-8", "replace"))

    def test_preview_answers_the_page_as_it_answers_the_bridge(self):
        for url in ("preview://localhost/frame?pane=p&sx=0&sy=0&sw=4&sh=4&ow=2&oh=2",
                    "preview://localhost/histogram?pane=p", "preview://localhost/nothing"):
            with self.subTest(url=url):
                headless = self.app.bridge.fetch(url)
                page = self.page("""
                    const r = await fetch(%s);
                    const body = new Uint8Array(await r.arrayBuffer());
                    return {status: r.status, type: r.headers.get('Content-Type'),
                            body: btoa(String.fromCharCode(...body))};""" % json.dumps(url))
                self.assertEqual(page["status"], headless["status"])
                self.assertEqual(base64.b64decode(page["body"]), headless["body"])
                want = {k.lower(): v for k, v in headless["headers"].items()}.get("content-type")
                self.assertEqual(page["type"], want)


if __name__ == "__main__":
    unittest.main()
