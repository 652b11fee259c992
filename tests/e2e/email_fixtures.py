"""Outside peers of the e-mail commands on 127.0.0.1: aiosmtpd mail servers (STARTTLS, implicit
TLS, none) with trustme certificates, and the settings file that points the program at them."""
import atexit
import json
import logging
import os
import shutil
import ssl
import tempfile
import threading
import warnings

import trustme
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword
from ports import free_port

# The stand-ins' own chatter (refused handshakes, deprecation notes) is not the tests' concern.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
warnings.filterwarnings("ignore", module="aiosmtpd")

USER = "cabinet@example.org"
PASSWORD = "s3cret-Pa55!"


class Certificates:
    """A CA the program is told to trust, one it is not, and a server certificate of each."""

    def __init__(self, folder=None):
        self.dir = folder
        if not folder:
            self.dir = tempfile.mkdtemp(prefix="zelvio-e2e-certs-")
            atexit.register(shutil.rmtree, self.dir, True)
        self.ca = trustme.CA()
        self.other_ca = trustme.CA()
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)

    def server_context(self, trusted=True):
        ca = self.ca if trusted else self.other_ca
        cert = ca.issue_cert("127.0.0.1", "localhost")
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(ctx)
        return ctx


class Handler:
    """Keeps every message that arrives, and hands it to `on_message` when given; answers the
    end of its data with `reply`."""

    def __init__(self, reply="250 Message accepted for delivery", on_message=None):
        self.reply = reply
        self.on_message = on_message
        self.messages = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        got = {"from": envelope.mail_from, "rcpt": list(envelope.rcpt_tos),
               "data": envelope.original_content or envelope.content}
        with self.lock:
            self.messages.append(got)
            if self.on_message:
                self.on_message(got)
        return self.reply


class Authenticator:
    """Accepts the logins in `accounts`; refuses others with a 535 (handled=False)."""

    def __init__(self, accounts):
        self.accounts = accounts
        self.attempts = []

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, pw = auth_data.login.decode(), auth_data.password.decode()
        self.attempts.append(user)
        return AuthResult(success=self.accounts.get(user) == pw, handled=False)


class MailServer:
    """kind: "starttls" (required), "implicit" (TLS from the first byte) or "plain" (no TLS)."""

    def __init__(self, certs, kind="starttls", trusted=True, accounts=None,
                 reply="250 Message accepted for delivery", data_size_limit=33554432, port=0,
                 on_message=None):
        self.handler = Handler(reply, on_message)
        self.auth = Authenticator(accounts or {USER: PASSWORD})
        self.port = port or free_port()
        kw = dict(hostname="127.0.0.1", port=self.port, authenticator=self.auth,
                  data_size_limit=data_size_limit)
        if kind == "starttls":
            kw.update(tls_context=certs.server_context(trusted), require_starttls=True,
                      auth_required=True)
        elif kind == "implicit":
            kw.update(ssl_context=certs.server_context(trusted), auth_required=True,
                      auth_require_tls=False)
        else:
            kw.update(auth_required=False, auth_require_tls=False)
        self.controller = Controller(self.handler, **kw)
        self.controller.start()

    @property
    def messages(self):
        return self.handler.messages

    def stop(self):
        self.controller.stop()


def write_email_settings(app, **values):
    """email_settings.json of the program's per-user data folder (read at every use)."""
    folder = os.path.join(app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "email_settings.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(values, f)
    return path


def credentials_store(app):
    return os.path.join(app.env["XDG_CONFIG_HOME"], "fr.zelvio.desktop", "smtp-credentials.json")
