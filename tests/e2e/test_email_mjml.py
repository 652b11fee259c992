"""E-mail HTML through the outside MJML rendering service: npm's mjml behind a Node HTTPS
server, and a Python stand-in that answers the cases the client must judge; all on 127.0.0.1."""
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import threading
import unittest

from email_fixtures import Certificates, free_port, write_email_settings
from zelvio_client import App, CommandError

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "5d1f0b7a-3c9e-4e2b-a6d4-71c0f93e8b52"
SECRET = "7c4e1f90-b2d8-4a63-9e05-3f8a6d21c7b4"

# Stand-in answers: the document sent names its case.
CASES = {
    "401": (401, "Unauthorized"),
    "500": (500, ""),
    "204": (204, ""),
    "junk": (200, '{"html":"H"} x'),
    "errors": (200, json.dumps({"html": "H", "errors": [
        {"line": 3, "message": "M1"}, {"message": "M2", "tagName": "mj-image"},
        {"message": "M3", "line": None, "tagName": None}]})),
    "empty": (200, "{}"),
    "html": (200, json.dumps({"html": "<p>ok</p>", "errors": []})),
}


class StandIn(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.seen.append((self.path, self.headers.get("Authorization"),
                                 self.headers.get("Content-Type"), body))
        status, text = CASES[body["mjml"]]
        self.send_response(status)
        self.end_headers()
        self.wfile.write(text.encode())

    def log_message(self, *args):
        pass


class MjmlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App()
        cls.certs = Certificates()
        cert = cls.certs.ca.issue_cert("127.0.0.1")
        cls.cert_file = os.path.join(cls.certs.dir, "server.pem")
        cls.key_file = os.path.join(cls.certs.dir, "server.key")
        cert.cert_chain_pems[0].write_to_path(cls.cert_file)
        cert.private_key_pem.write_to_path(cls.key_file)
        cls.node = subprocess.Popen(
            ["node", os.path.join(HERE, "mjml", "render_server.js"), cls.cert_file, cls.key_file,
             APP_ID, SECRET], stdout=subprocess.PIPE, text=True)
        cls.node_port = int(cls.node.stdout.readline())
        cls.stand_in = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
        cls.stand_in.seen = []
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(ctx)
        cls.stand_in.socket = ctx.wrap_socket(cls.stand_in.socket, server_side=True)
        threading.Thread(target=cls.stand_in.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.node.terminate()
        cls.node.wait()
        cls.stand_in.shutdown()
        cls.app.stop()
        shutil.rmtree(cls.certs.dir, ignore_errors=True)

    def point_at(self, port, **extra):
        write_email_settings(self.app, mjmlBaseUrl="https://127.0.0.1:%d/" % port,
                             extraCaFile=self.certs.ca_file, **extra)

    def err(self, cmd, args):
        with self.assertRaises(CommandError) as e:
            self.app.bridge.call(cmd, args, timeout=90)
        return str(e.exception)

    def test_renders_e_mail_bodies_with_npm_mjml(self):
        self.point_at(self.node_port)
        for args in [{"bodyText": ""},
                     {"bodyText": "Bonjour,\n\na<b & c\n", "cabinetName": "Cabinet Dupré & Fils",
                      "cabinetLogoUrl": "https://example.org/logo.png?a=1&b=2"},
                     {"bodyText": "x", "cabinetName": "", "cabinetLogoUrl": "https://e/\"l\".png"}]:
            html = self.app.bridge.call("email_to_html", args, timeout=90)
            self.assertIn("<!doctype html>", html.lower())
            if args.get("cabinetName"):
                self.assertIn("Cabinet Dupré &amp; Fils", html)
        html = self.app.bridge.call("mjml_convert", {"mjml": "<mjml><mj-body><mj-section><mj-column><mj-text>Hi</mj-text></mj-column></mj-section></mj-body></mjml>"}, timeout=90)
        self.assertIn("Hi", html)
        # A document the renderer finds fault with is refused with its errors.
        self.assertTrue(self.err("mjml_convert", {"mjml": "<mjml><mj-body><mj-section><mj-column><mj-text foo=\"1\">x</mj-text></mj-column></mj-section></mj-body></mjml>"})
                        .startswith("Erreurs MJML: Ligne 1: "))
        # Another pair is not let in; the key written in the clear is sealed where it lies.
        path = write_email_settings(self.app, mjmlBaseUrl="https://127.0.0.1:%d" % self.node_port,
                                    extraCaFile=self.certs.ca_file, mjmlSecretKey="wrong-key")
        self.assertEqual(self.err("mjml_convert", {"mjml": "<mjml/>"}),
                         "Erreur MJML API (401 Unauthorized): Unauthorized")
        with open(path, encoding="utf-8") as f:
            self.assertTrue(json.load(f)["mjmlSecretKey"].startswith("zvprot:"))
        self.assertEqual(self.err("mjml_convert", {"mjml": "<mjml/>"}),
                         "Erreur MJML API (401 Unauthorized): Unauthorized")

    def test_seeded_laboratory_template_renders_one_paragraph_a_line(self):
        self.point_at(self.node_port)
        catalog = os.path.join(self.certs.dir, "Catalogue")
        self.app.bridge.call("catalog_create", {"params": {"path": catalog}})
        body = self.app.bridge.call("template_get", {"id": "tpl_lab_prosthetic"})["bodyTemplate"]
        # Filled in as the page does.
        values = {"patient_name": "Anne Durand", "work_type": "Couronne", "material": "Zircone",
                  "notes": "Teinte A2", "practitioner_name": "Dr Martin", "cabinet_name": "Cabinet"}
        for name, value in values.items():
            body = body.replace("{{%s}}" % name, value)
        self.assertNotIn("{{", body)
        html = self.app.bridge.call("email_to_html", {"bodyText": body}, timeout=90)
        self.assertNotIn("\\n", html)
        texts = re.findall(r">\s*([^<>]*?)\s*</div>", html)
        for line in ["Bonjour,", "Type de travail: Couronne", "Matériau: Zircone", "Teinte A2",
                     "Cordialement,", "Dr Martin", "Cabinet"]:
            self.assertIn(line, texts)

    def test_judging_table(self):
        self.point_at(self.stand_in.server_address[1])
        cases = [
            ("html", None),
            ("401", "Erreur MJML API (401 Unauthorized): Unauthorized"),
            ("500", "Erreur MJML API (500 Internal Server Error): "),
            ("204", "Erreur parsing réponse MJML: "),
            ("junk", "Erreur parsing réponse MJML: "),
            ("errors", "Erreurs MJML: Ligne 3: M1, M2 (tag: mj-image), M3"),
            ("empty", "Pas de HTML dans la réponse"),
        ]
        for case, want in cases:
            with self.subTest(case):
                if want is None:
                    self.assertEqual(self.app.bridge.call("mjml_convert", {"mjml": case}), "<p>ok</p>")
                elif want.endswith(": ") and case != "500":
                    self.assertTrue(self.err("mjml_convert", {"mjml": case}).startswith(want))
                else:
                    self.assertEqual(self.err("mjml_convert", {"mjml": case}), want)
        path, auth, ctype, body = self.stand_in.seen[0]
        self.assertEqual((path, ctype, body), ("/v1/render", "application/json", {"mjml": "html"}))
        self.assertEqual(auth, "Basic NWQxZjBiN2EtM2M5ZS00ZTJiLWE2ZDQtNzFjMGY5M2U4YjUyOjdjNGUxZjkwLWIyZDgtNGE2My05ZTA1LTNmOGE2ZDIxYzdiNA==")

    def test_unreachable_untrusted_and_unset_service(self):
        self.point_at(free_port())
        self.assertTrue(self.err("email_to_html", {"bodyText": "x"}).startswith("Erreur requête MJML API: "))
        write_email_settings(self.app, mjmlBaseUrl="https://127.0.0.1:%d" % self.node_port)
        self.assertTrue(self.err("mjml_convert", {"mjml": "<mjml/>"}).startswith("Erreur requête MJML API: "))
        write_email_settings(self.app, mjmlBaseUrl="http://127.0.0.1:%d" % self.node_port,
                             extraCaFile=self.certs.ca_file)
        self.assertTrue(self.err("mjml_convert", {"mjml": "<mjml/>"}).startswith("Erreur requête MJML API: "))
        write_email_settings(self.app)
        self.assertEqual(self.err("mjml_convert", {"mjml": "<mjml/>"}),
                         "Erreur requête MJML API: service de rendu MJML non configuré")
        self.assertNotIn(SECRET, self.app.log_text() + self.app.stdout())


if __name__ == "__main__":
    unittest.main()
