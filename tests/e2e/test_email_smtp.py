"""SMTP accounts, their connection test and sending, against aiosmtpd mail servers on
127.0.0.1, through the real program's bridge; the catalogue read beside it with sqlite3."""
import base64
import email
import email.policy
import json
import os
import re
import unittest

from email_fixtures import (PASSWORD, USER, Certificates, MailServer, credentials_store,
                            free_port, write_email_settings)
from zelvio_client import CatalogTestCase

PASSWORD_MISSING = "[PASSWORD_MISSING] Le mot de passe de ce compte email n'est pas enregistré sur ce poste."


class SmtpTestCase(CatalogTestCase):
    @classmethod
    def set_up_catalog(cls):
        cls.certs = Certificates()
        write_email_settings(cls.app, extraCaFile=cls.certs.ca_file)
        cls.servers = {
            "starttls": MailServer(cls.certs, "starttls"),
            "implicit": MailServer(cls.certs, "implicit"),
            "plain": MailServer(cls.certs, "plain"),
            "untrusted": MailServer(cls.certs, "starttls", trusted=False),
        }

    @classmethod
    def tearDownClass(cls):
        for s in getattr(cls, "servers", {}).values():
            s.stop()
        super().tearDownClass()

    def account(self, server="starttls", password=PASSWORD, **extra):
        args = {"name": "Cabinet", "host": "127.0.0.1", "port": self.servers[server].port,
                "username": USER, "password": password, "fromName": "Dr Émile Dupont",
                "fromEmail": "cabinet@example.org", "useStarttls": server != "implicit",
                "useTls": server == "implicit"}
        args.update(extra)
        return self.call("smtp_config_create", {"input": args})

    def row(self, cid, columns="password, is_verified"):
        return self.sql("SELECT %s FROM smtp_configs WHERE id = ?" % columns, (cid,))[0]

    def send(self, cid, **extra):
        args = {"configId": cid, "to": ["lab@example.net"], "subject": "Photos",
                "bodyHtml": "<p>Bonjour</p>"}
        args.update(extra)
        return self.bridge.call("smtp_send_email", {"input": args}, timeout=90)

    def assert_no_secret(self, *secrets):
        texts = {"app.log": self.app.log_text(), "stdout": self.app.stdout()}
        with open(credentials_store(self.app), encoding="utf-8") as f:
            texts["smtp-credentials.json"] = f.read()
        for secret in secrets:
            for form in (secret, base64.b64encode(secret.encode()).decode()):
                for name, text in texts.items():
                    self.assertNotIn(form, text, name)
        for (pw,) in self.sql("SELECT password FROM smtp_configs"):
            self.assertIsNone(pw)


class AccountStoreTest(SmtpTestCase):
    def test_create_defaults_presets_and_list_order(self):
        bare = self.call("smtp_config_create", {"input": {
            "name": "b", "username": "u", "password": "p", "fromEmail": "a@b.c"}})
        self.assertEqual(list(bare), ["id", "name", "preset", "host", "port", "username", "useTls",
                                      "useStarttls", "fromName", "fromEmail", "replyTo",
                                      "isDefault", "isVerified", "createdAt"])
        self.assertEqual((bare["preset"], bare["host"], bare["port"], bare["useStarttls"],
                          bare["useTls"], bare["fromName"], bare["replyTo"]),
                         ("custom", "", 587, True, False, "", None))
        self.assertRegex(bare["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        cases = [("Gmail", None, "gmail", "smtp.gmail.com"),
                 ("OFFICE365", None, "office365", "smtp.office365.com"),
                 ("gmail", "", "gmail", ""),
                 ("Fastmail", None, "custom", "")]
        for preset, host, want_preset, want_host in cases:
            args = {"name": "p-" + preset, "preset": preset, "username": "u", "password": "p",
                    "fromEmail": "a@b.c"}
            if host is not None:
                args["host"] = host
            c = self.call("smtp_config_create", {"input": args})
            self.assertEqual((c["preset"], c["host"]), (want_preset, want_host), preset)
        # Positional form, and the reader's texts.
        arr = self.call("smtp_config_create", {"input": [
            "arr", None, "h", 2525, "u", "p", None, None, None, "a@b.c", None, None]})
        self.assertEqual((arr["host"], arr["port"]), ("h", 2525))
        full = ["n", None, "h", 25, "u", "p", None, None, None, "a@b.c", None, None]
        for value, want in [(full[:11], "invalid length 11, expected struct SmtpConfigInput with 12 elements"),
                            (full + [None], "invalid length 13, expected fewer elements in array"),
                            ({"name": "n", "password": "p", "fromEmail": "e"}, "missing field `username`"),
                            ({"name": "n", "username": "u", "password": "p", "fromEmail": "e",
                              "port": 70000}, "u16")]:
            self.assertIn(want, self.error("smtp_config_create", {"input": value}))
        first = self.call("smtp_config_create", {"input": {
            "name": "zz-default", "username": "u", "password": "p", "fromEmail": "a@b.c",
            "isDefault": True}})
        second = self.call("smtp_config_create", {"input": {
            "name": "yy-default", "username": "u", "password": "p", "fromEmail": "a@b.c",
            "isDefault": True}})
        listed = self.call("smtp_config_list")
        self.assertEqual(listed[0]["id"], second["id"])
        self.assertFalse(next(c for c in listed if c["id"] == first["id"])["isDefault"])
        # A row that cannot be read is left out, the others listed; a stored SQLite time reads
        # as the listing's time.
        self.sql("UPDATE smtp_configs SET host = NULL WHERE id = ?", (bare["id"],))
        self.sql("UPDATE smtp_configs SET created_at = '2024-05-03 14:07:09' WHERE id = ?", (arr["id"],))
        listed = {c["id"]: c for c in self.call("smtp_config_list")}
        self.assertNotIn(bare["id"], listed)
        self.assertFalse(listed[arr["id"]]["createdAt"].startswith("2024"))
        for (pw,) in self.sql("SELECT password FROM smtp_configs"):
            self.assertIsNone(pw)

    def test_delete_and_change_password(self):
        c = self.account()
        self.assertIs(self.call("smtp_config_delete", {"id": c["id"]}), True)
        self.assertIs(self.call("smtp_config_delete", {"id": c["id"]}), False)
        with open(credentials_store(self.app), encoding="utf-8") as f:
            self.assertNotIn(c["id"], json.load(f))
        self.assertEqual(self.error("smtp_config_update_password", {"id": "nope", "password": "x"}),
                         "Configuration SMTP non trouvée")
        c = self.account()
        self.sql("UPDATE smtp_configs SET is_verified = 1 WHERE id = ?", (c["id"],))
        self.assertIs(self.call("smtp_config_update_password", {"id": c["id"], "password": "new-Pw-9"}), True)
        self.assertEqual(self.row(c["id"]), (None, 0))
        self.assertIs(self.call("smtp_config_update_password", {"id": c["id"], "password": ""}), True)
        self.assertEqual(self.error("smtp_config_test", {"id": c["id"]}), PASSWORD_MISSING)
        self.assert_no_secret("new-Pw-9", PASSWORD)


class ConnectionTest(SmtpTestCase):
    def test_connection_table(self):
        cases = [
            ("pass", "starttls", {}, None),
            ("implicit TLS", "implicit", {}, None),
            ("wrong password", "starttls", {"password": "wrong"}, "Connection test failed: Login denied"),
            ("no TLS at all", "starttls", {"useTls": False, "useStarttls": False}, "TLS or STARTTLS required"),
            ("no STARTTLS offered", "plain", {}, "Connection test failed: "),
            ("untrusted certificate", "untrusted", {}, "Connection test failed: "),
        ]
        for name, server, extra, want in cases:
            with self.subTest(name):
                c = self.account(server, **extra)
                before = len(self.servers[server].messages)
                if want is None:
                    self.assertIs(self.bridge.call("smtp_config_test", {"id": c["id"]}, timeout=90), True)
                    self.assertEqual(self.row(c["id"]), (None, 1))
                else:
                    self.assertTrue(self.error("smtp_config_test", {"id": c["id"]}).startswith(want))
                    self.assertEqual(self.row(c["id"]), (None, 0))
                self.assertEqual(len(self.servers[server].messages), before)
        self.assertEqual(self.error("smtp_config_test", {"id": "nope"}),
                         "Config not found: Query returned no rows")
        self.assert_no_secret(PASSWORD, "wrong")

    def test_password_in_row_moves_here_and_binds_to_its_server(self):
        c = self.account(password="")
        self.assertEqual(self.error("smtp_config_test", {"id": c["id"]}), PASSWORD_MISSING)
        # Another workstation (or an older version) wrote the password into the row.
        self.sql("UPDATE smtp_configs SET password = ? WHERE id = ?", (PASSWORD, c["id"]))
        self.assertIs(self.bridge.call("smtp_config_test", {"id": c["id"]}, timeout=90), True)
        self.assertEqual(self.row(c["id"]), (None, 1))
        with open(credentials_store(self.app), encoding="utf-8") as f:
            self.assertTrue(json.load(f)[c["id"]].startswith("zvprot:"))
        # The same password must not go to a server it was not given for.
        self.sql("UPDATE smtp_configs SET host = 'localhost' WHERE id = ?", (c["id"],))
        self.assertEqual(self.error("smtp_config_test", {"id": c["id"]}), PASSWORD_MISSING)
        self.assertEqual(self.row(c["id"]), (None, 0))
        self.sql("UPDATE smtp_configs SET host = '127.0.0.1' WHERE id = ?", (c["id"],))
        self.assertIs(self.bridge.call("smtp_config_test", {"id": c["id"]}, timeout=90), True)
        self.assert_no_secret(PASSWORD)

    def test_plain_value_in_store_is_sealed(self):
        c = self.account(password="")
        path = credentials_store(self.app)
        with open(path, encoding="utf-8") as f:
            store = json.load(f)
        store[c["id"]] = PASSWORD
        with open(path, "w", encoding="utf-8") as f:
            json.dump(store, f)
        self.assertIs(self.bridge.call("smtp_config_test", {"id": c["id"]}, timeout=90), True)
        self.assert_no_secret(PASSWORD)


class SendTest(SmtpTestCase):
    def test_message_as_it_arrives(self):
        c = self.account(replyTo="Secrétariat <secretariat@example.org>")
        folder = os.path.join(self.root, "att")
        os.makedirs(folder, exist_ok=True)
        jpeg, pdf = os.path.join(folder, "photo_1.jpg"), os.path.join(folder, "bon.pdf")
        with open(jpeg, "wb") as f:
            f.write(bytes(range(256)) * 40)
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n" + b"\x00\xff" * 500)
        server = self.servers["starttls"]
        before = len(server.messages)
        result = self.send(c["id"], to=["Labo Dupré <lab@example.net>"], cc=["copie@example.net"],
                           subject="Teinte — Mme Élodie", bodyHtml="<p>Ci-joint é</p>",
                           bodyText="ignored",
                           attachments=[{"filePath": jpeg, "contentType": "image/jpeg"},
                                        {"filePath": pdf, "filename": "Bon de commande.pdf",
                                         "contentType": "not a type"}])
        self.assertEqual(result, {"success": True, "messageId": "Message accepted for delivery",
                                  "error": None})
        got = server.messages[before]
        self.assertEqual(got["from"], "cabinet@example.org")
        self.assertEqual(got["rcpt"], ["lab@example.net", "copie@example.net"])
        msg = email.message_from_bytes(got["data"], policy=email.policy.default)
        self.assertEqual(list(msg.keys())[:9], ["From", "Message-ID", "Subject", "To", "Cc",
                                                "Reply-To", "Date", "MIME-Version", "Content-Type"])
        self.assertRegex(msg["Message-ID"], r"^<[0-9a-f]{32}\.\d+@example\.org>$")
        self.assertEqual(msg["Subject"], "Teinte — Mme Élodie")
        self.assertEqual(msg["From"].addresses[0].display_name, "Dr Émile Dupont")
        self.assertEqual(msg["To"].addresses[0].display_name, "Labo Dupré")
        self.assertEqual(msg["Reply-To"].addresses[0].addr_spec, "secretariat@example.org")
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        parts = list(msg.iter_parts())
        self.assertEqual(parts[0].get_content_type(), "text/html")
        self.assertEqual(parts[0].get_content(), "<p>Ci-joint é</p>")
        self.assertEqual([(p.get_filename(), p.get_content_type()) for p in parts[1:]],
                         [("photo_1.jpg", "image/jpeg"),
                          ("Bon de commande.pdf", "application/octet-stream")])
        with open(jpeg, "rb") as f:
            self.assertEqual(parts[1].get_content(), f.read())
        self.assert_no_secret(PASSWORD)

    def test_single_part_and_no_header_injection(self):
        c = self.account()
        server = self.servers["starttls"]
        before = len(server.messages)
        result = self.send(c["id"], subject="x\r\nBcc: y@example.org", attachments=[])
        self.assertTrue(result["success"])
        got = server.messages[before]
        self.assertEqual(got["rcpt"], ["lab@example.net"])
        msg = email.message_from_bytes(got["data"], policy=email.policy.default)
        self.assertIsNone(msg["Bcc"])
        self.assertNotIn(b"\nBcc:", got["data"])
        self.assertEqual(msg.get_content_type(), "text/html")
        self.assertEqual(self.error("smtp_send_email", {"input": {
            "configId": c["id"], "to": ["ok@example.net", "x@example.net\r\nRCPT TO:<z@e.org>"],
            "subject": "s", "bodyHtml": "b"}}).split(":")[0],
            "Invalid to address x@example.net\r\nRCPT TO")
        self.assertEqual(len(server.messages), before + 1)

    def test_command_errors_and_refusals(self):
        good = self.account()
        missing = os.path.join(self.root, "missing.jpg")
        cases = [
            ({"configId": "nope"}, "Config not found: Query returned no rows"),
            ({"to": ["bad"]}, "Invalid to address bad: "),
            ({"cc": ["ok@example.net", "also bad"]}, "Invalid cc address also bad: "),
            ({"to": [], "cc": []}, "Failed to build email: "),
            ({"attachments": [{"filePath": missing}]}, "Failed to read attachment missing.jpg: "),
            ({"attachments": [[missing, None, None, None]]}, "invalid args `input` for command `smtp_send_email`: invalid length 4"),
        ]
        for extra, want in cases:
            args = {"configId": good["id"], "to": ["lab@example.net"], "subject": "s",
                    "bodyHtml": "b"}
            args.update(extra)
            self.assertTrue(self.error("smtp_send_email", {"input": args}).startswith(want), want)
        neither = self.account(useTls=False, useStarttls=False)
        self.assertEqual(self.error("smtp_send_email", {"input": {
            "configId": neither["id"], "to": ["lab@example.net"], "subject": "s", "bodyHtml": "b"}}),
            "TLS or STARTTLS required")
        refused = self.send(self.account(password="wrong")["id"])
        self.assertEqual((refused["success"], refused["messageId"]), (False, None))
        self.assertTrue(refused["error"].startswith("Login denied"), refused["error"])
        no_tls = self.send(self.account("plain")["id"])
        self.assertFalse(no_tls["success"])
        self.assertEqual(self.servers["plain"].messages, [])
        self.assertIn("[Email] Erreur envoi email: ", self.app.stdout())
        self.assert_no_secret(PASSWORD, "wrong")


if __name__ == "__main__":
    unittest.main()
