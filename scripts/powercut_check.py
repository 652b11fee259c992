#!/usr/bin/python3
"""What a power cut right after each answer would leave, for the camera's FTP receipt and the
import: the real program with its catalogue (upload folder included) on the power-cut file system
of ../shared/tools/powercut (built with its build.sh; FUSE, so root), stopped at each answer while
the durable state is written out, then that state checked for everything the answer promised.

- FTP: pictures sent one after another on one connection; after each 226, every picture
  answered so far stands whole, either in the upload folder with the session it was sent for
  noted on it, or in that session: a row and its original, byte for byte.
- Import: a folder imported by ingest_import_files, cut at the first ingest:done and at the
  answer; every photo reported by then has its row and its original, byte for byte.

powercut_check.py --exe PATH --pcfs BUILD [--photos N] [--nofsync]
--nofsync runs the program with BUILD/nofsync.so (fsync a no-op): the check must then find
losses, which shows it can fail. Exits 1 when something told kept is missing.
"""
import argparse
import ftplib
import io
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402
from test_ftp_server import env_for, free_port, jpeg  # noqa: E402

NOTE = "user.zelvio.seance"


class Pcfs:
    """The file system mounted on `mnt`, and its cuts."""

    def __init__(self, build, work):
        self.lower, self.store, self.mnt = (os.path.join(work, d) for d in ("lower", "store", "mnt"))
        for d in (self.lower, self.store, self.mnt):
            os.makedirs(d)
        self.proc = subprocess.Popen([os.path.join(build, "pcfs"), self.lower, self.store, self.mnt,
                                      "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.ismount(self.mnt):
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("pcfs did not mount")
            time.sleep(0.05)

    def ctl(self, line):
        with open(os.path.join(self.mnt, ".pcfs-ctl"), "w") as f:
            f.write(line + "\n")
        with open(os.path.join(self.mnt, ".pcfs-ctl")) as f:
            return f.read().strip()

    def cut(self, app, dest):
        """What a power cut now leaves, written to `dest`, the program held still meanwhile."""
        app.proc.send_signal(signal.SIGSTOP)
        try:
            said = self.ctl("cut " + dest)
        finally:
            app.proc.send_signal(signal.SIGCONT)
        if not os.path.isdir(dest):
            raise SystemExit("cut failed: %s" % said)

    def close(self):
        subprocess.run(["fusermount3", "-u", self.mnt], check=False)
        self.proc.wait(20)


def rows(dest_catalog, session_id):
    """The session's photos in a cut: {original_filename: raw file path in the cut}."""
    db = os.path.join(dest_catalog, "catalog.db")
    if not os.path.exists(db):
        return {}
    con = sqlite3.connect(db)
    try:
        out = {}
        for name, raw in con.execute("SELECT original_filename, raw_path FROM photos WHERE "
                                     "session_id = ? AND deleted_at IS NULL", (session_id,)):
            if raw:
                out[name] = raw if os.path.isabs(raw) else os.path.join(dest_catalog, raw)
        return out
    finally:
        con.close()


def whole(path, data):
    try:
        with open(path, "rb") as f:
            return f.read() == data
    except OSError:
        return False


def in_upload_folder(folder, data, session_id):
    """Whether the picture waits in the upload folder (or its kept folder), whole and noted."""
    for d, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(d, f)
            if whole(p, data):
                try:
                    if os.getxattr(p, NOTE).decode().split("\t")[0] == session_id:
                        return True
                except OSError:
                    pass
    return False


def lost_in_cut(dest, mnt, catalog, upload, session_id, told, folder_counts):
    """The names of `told` ({name: bytes}) that the cut at `dest` lost."""
    moved = lambda p: os.path.join(dest, os.path.relpath(p, mnt))  # noqa: E731
    dest_catalog = moved(catalog)
    placed = rows(dest_catalog, session_id)
    lost = []
    for name, data in told.items():
        raw = placed.get(name)
        if raw and whole(moved(raw) if raw.startswith(mnt) else raw, data):
            continue
        if folder_counts and in_upload_folder(moved(upload), data, session_id):
            continue
        lost.append(name)
    return lost


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--pcfs", required=True, help="the folder build.sh built pcfs into")
    ap.add_argument("--photos", type=int, default=6)
    ap.add_argument("--nofsync", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zelvio-powercut-")
    fs = Pcfs(a.pcfs, work)
    port = free_port()
    env = env_for(port)
    if a.nofsync:
        env["LD_PRELOAD"] = os.path.join(os.path.abspath(a.pcfs), "nofsync.so")
    catalog = os.path.join(fs.mnt, "Catalogue")
    src = os.path.join(work, "src")
    os.makedirs(src)
    failures = []
    try:
        with App(root=os.path.join(work, "app"), env=env, exe=os.path.abspath(a.exe)) as app:
            b = app.bridge
            b.call("catalog_create", {"params": {"path": catalog}})
            pid = b.call("patient_create", {"params": {"nom": "Coupure", "prenom": "Test"}})
            sid = b.call("session_create", {"params": {"patientId": pid, "title": "FTP"}})
            started = b.call("ftp_start_server", {"sessionId": sid, "patientId": pid})
            upload = started["uploadPath"]
            fs.ctl("syncall")

            # FTP: a cut after each 226.
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=30)
            ftp.login(started["username"], started["password"])
            told = {}
            for i in range(a.photos):
                name = "DSC_%04d.JPG" % i
                data = jpeg(os.path.join(src, name), i + 1, size="4000x3000")
                answer = ftp.storbinary("STOR " + name, io.BytesIO(data))
                dest = os.path.join(work, "cut-ftp-%d" % i)
                fs.cut(app, dest)
                if not answer.startswith("226"):
                    raise SystemExit("upload refused: %s" % answer)
                told[name] = data
                lost = lost_in_cut(dest, fs.mnt, catalog, upload, sid, told, True)
                print("ftp: cut after the 226 of %s: %d answered, %s" % (
                    name, len(told), "lost " + ", ".join(lost) if lost else "none lost"))
                failures += lost
            ftp.quit()
            # The hand-off drains before the import part starts.
            b.call("ftp_stop_server")
            time.sleep(1)

            # Import: a cut at the first report and at the answer.
            isid = b.call("session_create", {"params": {"patientId": pid, "title": "Import"}})
            inbox = os.path.join(work, "inbox")
            os.makedirs(inbox)
            sources = {}
            for i in range(a.photos):
                name = "IMG_%04d.JPG" % i
                sources[name] = jpeg(os.path.join(inbox, name), 100 + i, size="4000x3000")
            fs.ctl("syncall")
            while not b.events.empty():
                b.events.get()
            answer = {}
            call = threading.Thread(target=lambda: answer.update(photos=b.call(
                "ingest_import_files", {"paths": [inbox], "patientId": pid, "sessionId": isid},
                timeout=600)))
            call.start()
            first = b.wait_event("ingest:done", timeout=600)
            dest = os.path.join(work, "cut-import-first")
            fs.cut(app, dest)
            lost = lost_in_cut(dest, fs.mnt, catalog, upload, isid,
                               {first["filename"]: sources[first["filename"]]}, False)
            print("import: cut at the first ingest:done (%s): %s" % (
                first["filename"], "lost " + ", ".join(lost) if lost else "none lost"))
            failures += lost
            call.join()
            dest = os.path.join(work, "cut-import-answer")
            fs.cut(app, dest)
            reported = {p["filename"]: sources[p["filename"]] for p in answer["photos"]}
            lost = lost_in_cut(dest, fs.mnt, catalog, upload, isid, reported, False)
            print("import: cut at the answer, %d reported: %s" % (
                len(reported), "lost " + ", ".join(lost) if lost else "none lost"))
            failures += lost
    finally:
        fs.close()
        subprocess.run(["rm", "-rf", work], check=False)
    print("%d lost%s" % (len(failures), " (fsync a no-op)" if a.nofsync else ""))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
