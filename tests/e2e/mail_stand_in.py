"""A mail server for a trial of the e-mail commands on one machine (docs/handing_on.md).

`mail_stand_in.py serve [--port N]` runs an SMTP server on 127.0.0.1 that speaks only as the
program does: STARTTLS required, then a login (one account), with a certificate from a
certificate authority made for this run. It prints one JSON line {"host", "port", "username",
"password", "caFile", "mailbox"}, then one line {"message", "from", "to", "subject",
"attachments"} for each message it takes (`message` the .eml file written in `mailbox`,
`attachments` each {"filename", "contentType", "size"}), and serves until its standard input
closes; its folder (the authority's file and the mailbox) goes with it."""
import email
import email.policy
import json
import os
import shutil
import sys
import tempfile
import threading

try:
    from email_fixtures import PASSWORD, USER, Certificates, MailServer
except ImportError:  # another python3 than Debian's, which has aiosmtpd and trustme
    if __name__ == "__main__" and os.path.exists("/usr/bin/python3") and \
            os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

USAGE = "usage: mail_stand_in.py serve [--port N]\n"


class Mailbox:
    """Writes each message as N.eml and says so on standard output."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    def take(self, got):
        msg = email.message_from_bytes(got["data"], policy=email.policy.default)
        with self.lock:
            self.count += 1
            path = os.path.join(self.folder, "%d.eml" % self.count)
            with open(path, "wb") as f:
                f.write(got["data"])
            attachments = [{"filename": part.get_filename(),
                            "contentType": part.get_content_type(),
                            "size": len(part.get_payload(decode=True) or b"")}
                           for part in msg.iter_attachments()]
            print(json.dumps({"message": path, "from": got["from"], "to": got["rcpt"],
                              "subject": msg["Subject"], "attachments": attachments},
                             ensure_ascii=False), flush=True)


def serve(argv):
    port = 0
    if argv[:1] == ["--port"] and len(argv) == 2 and argv[1].isdigit():
        port = int(argv[1])
    elif argv:
        sys.stderr.write(USAGE)
        return 2
    folder = tempfile.mkdtemp(prefix="zelvio-mail-")
    try:
        certs = Certificates(folder)
        mailbox = Mailbox(os.path.join(folder, "mailbox"))
        os.makedirs(mailbox.folder)
        server = MailServer(certs, "starttls", port=port, on_message=mailbox.take)
        try:
            print(json.dumps({"host": "127.0.0.1", "port": server.port, "username": USER,
                              "password": PASSWORD, "caFile": certs.ca_file,
                              "mailbox": mailbox.folder}), flush=True)
            try:
                sys.stdin.read()
            except KeyboardInterrupt:
                pass
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def main():
    if sys.argv[1:2] == ["serve"]:
        sys.exit(serve(sys.argv[2:]))
    sys.stderr.write(USAGE)
    sys.exit(2)


if __name__ == "__main__":
    main()
