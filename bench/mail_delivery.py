#!/usr/bin/python3
"""E-mail sending and e-mail photos through the real program's bridge.

mail_delivery.py --exe PATH [--smoke]
- smtp_send_email with 10 attachments of 2 MB to aiosmtpd (STARTTLS, login), against curl
  --ssl-reqd sending the same message bytes to the same server: the time ratio;
- prepare_email_photos of 20 JPEGs of 24 MP, against vipsthumbnail -s 2048 -o %s.jpg[Q=85]
  of the same files: the time ratio.
--smoke uses 2 attachments of 200 kB and 2 photos of 2 MP.
"""
import argparse
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from email_fixtures import PASSWORD, USER, Certificates, MailServer, write_email_settings  # noqa: E402


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def bench_send(app, root, certs, count, size, runs):
    server = MailServer(certs, "starttls", data_size_limit=0)
    try:
        write_email_settings(app, extraCaFile=certs.ca_file)
        cid = app.bridge.call("smtp_config_create", {"input": {
            "name": "bench", "host": "127.0.0.1", "port": server.port, "username": USER,
            "password": PASSWORD, "fromEmail": USER}})["id"]
        files = []
        for i in range(count):
            path = os.path.join(root, "att%02d.jpg" % i)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            files.append({"filePath": path, "contentType": "image/jpeg"})
        args = {"input": {"configId": cid, "to": ["lab@example.net"], "subject": "bench",
                          "bodyHtml": "<p>x</p>", "attachments": files}}
        ours = []
        for _ in range(runs):
            ours.append(timed(lambda: app.bridge.call("smtp_send_email", args, timeout=300)))
        message = os.path.join(root, "message.eml")
        with open(message, "wb") as f:
            f.write(server.messages[0]["data"].replace(b"\n", b"\r\n").replace(b"\r\r\n", b"\r\n"))
        curl = ["curl", "-sS", "--ssl-reqd", "--cacert", certs.ca_file,
                "smtp://127.0.0.1:%d" % server.port, "--user", "%s:%s" % (USER, PASSWORD),
                "--mail-from", USER, "--mail-rcpt", "lab@example.net", "-T", message]
        theirs = [timed(lambda: subprocess.run(curl, check=True)) for _ in range(runs)]
        o, t = statistics.median(ours), statistics.median(theirs)
        print("smtp_send_email %d x %d kB: %.3f s, curl %.3f s, ratio %.2f"
              % (count, size // 1000, o, t, o / t))
    finally:
        server.stop()


def bench_photos(app, root, catalog, count, w, h):
    from PIL import Image
    pid = app.bridge.call("patient_create", {"params": {"nom": "Bench", "prenom": "E"}})
    sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "b"}})
    src = os.path.join(root, "src")
    os.makedirs(src)
    buf = io.BytesIO()
    Image.effect_noise((w, h), 40).convert("RGB").save(buf, "JPEG", quality=90)
    ids = []
    for i in range(count):
        path = os.path.join(src, "p%02d.jpg" % i)
        with open(path, "wb") as f:
            f.write(buf.getvalue())
        pho = "b%07d-0000-4000-8000-000000000000" % i
        zelvio_client.catalog_sql(catalog, "INSERT INTO photos (id, session_id, proxy_path, "
                                  "original_filename) VALUES (?, ?, ?, ?)",
                                  (pho, sid, path, "p%02d.jpg" % i))
        ids.append(pho)
    ours = timed(lambda: app.bridge.call("prepare_email_photos", {"photoIds": ids}, timeout=1800))
    out = os.path.join(root, "vips")
    os.makedirs(out)
    files = [os.path.join(src, n) for n in sorted(os.listdir(src))]
    theirs = timed(lambda: subprocess.run(
        ["vipsthumbnail", "-s", "2048", "-o", os.path.join(out, "%s.jpg[Q=85]")] + files,
        check=True))
    print("prepare_email_photos %d x %.0f MP: %.2f s, vipsthumbnail %.2f s, ratio %.2f"
          % (count, w * h / 1e6, ours, theirs, ours / theirs))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--exe", required=True)
    p.add_argument("--smoke", action="store_true")
    a = p.parse_args()
    zelvio_client.EXE = a.exe
    root = tempfile.mkdtemp(prefix="zelvio-bench-email-")
    certs = Certificates()
    app = zelvio_client.App(root=os.path.join(root, "app"), env={"TMPDIR": root})
    try:
        catalog = os.path.join(root, "Catalogue")
        app.bridge.call("catalog_create", {"params": {"path": catalog}})
        if a.smoke:
            bench_send(app, root, certs, 2, 200_000, 1)
            bench_photos(app, root, catalog, 2, 1732, 1155)
        else:
            bench_send(app, root, certs, 10, 2_000_000, 3)
            bench_photos(app, root, catalog, 20, 6000, 4000)
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(certs.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
