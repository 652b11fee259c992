#!/usr/bin/python3
"""A workstation joining a practice, through the real program and the practice-server stand-in,
with its media step: the server holds N rows (a tenth patients, a fifth sessions, the rest
photos); of the photos, a few have their files on the server (downloaded, proxies made) and the
others not yet (one refused download each). The first sync (rows and media) beside the sqlite3
tool writing the same rows as one INSERT ... ON CONFLICT a row in one transaction into a copy of
the same fresh catalogue; then a second sync, whose media step asks again for every file still
missing: its cost a photo.

Then syncs with nothing new, interleaved, of workstations made by a first sync of 150,000
photos (15,000 patients, 30,000 sessions) and of 1,500: with their files arrived (each photo's
original in place and known to be on the server) and with their files awaited (photos the server
has no file for yet); each side's median and the median of the ratios, large over small.

Then a pull of 500 new photos with their files (50 sessions of 5 new patients) into the
workstation holding 150,000 photos whose files are awaited, beside the same pull into a
workstation made empty just before, one right after the other at each iteration (a shared
machine's speed drifts over seconds): each side's median and the median of the ratios.

sync_join.py --exe PATH [--smoke] [--rows N,N] [--iterations N] [--rounds N] [--skip-join]
             [--skip-steady] [--skip-pull]
  (--smoke: 500 rows, 1,500 photos held beside 150 and 50 pulled, one iteration and one round)
"""
import argparse
import io
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from PIL import Image  # noqa: E402
from practice_stand_in import PracticeServer  # noqa: E402
from test_receiver_sync import Workstation  # noqa: E402

AT = "2024-05-01 10:00:00"
SYNC_TIMEOUT = 4 * 3600


class Rows:
    """Rows numbered as the server numbers them, and the files it holds."""

    def __init__(self, store):
        self.store = store

    def add(self, table, payload):
        self.store.seq += 1
        payload["updated_at"] = AT
        self.store.rows.append({"server_seq": self.store.seq, "table_name": table,
                                "record_id": payload["id"], "row_updated_at": AT,
                                "payload_json": json.dumps(payload),
                                "origin_device_id": "poste-serveur"})

    def practice(self, tag, patients, sessions, photos, files=(), hashes=True):
        """Patients, sessions and photos; `files`, (digest, bytes) for the first photos, which
        the server then holds whole; the others name a file it does not have, or none at all
        without `hashes`."""
        for i in range(patients):
            self.add("patients", {"id": "pat-%s%d" % (tag, i), "nom": "Nom%d" % i,
                                  "prenom": "Prénom", "date_naissance": "1980-01-01"})
        for i in range(sessions):
            self.add("sessions", {"id": "ses-%s%d" % (tag, i), "patient_id": "pat-%s%d"
                                  % (tag, i % patients), "title": "Bilan"})
        for i in range(photos):
            p = {"id": "pho-%s%d" % (tag, i), "session_id": "ses-%s%d" % (tag, i % sessions),
                 "original_filename": "IMG_%04d.JPG" % (i % 10000)}
            if i < len(files):
                digest, data = files[i]
                p.update(raw_content_hash=digest, byte_size=len(data))
                self.store.media[digest] = data
                self.store.complete.add(digest)
            elif hashes:
                p.update(raw_content_hash="%064x" % i, byte_size=31457280)
            self.add("photos", p)


def jpegs(folder, count, seed):
    """`count` small JPEG files of distinct pictures: (digest, bytes) each."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        # Noise, so that no two pictures come out of the encoder the same.
        noise = random.Random(seed * 1000003 + i).randbytes(256 * 192 * 3)
        img = Image.frombytes("RGB", (256, 192), noise)
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=85)
        paths.append(os.path.join(folder, "%d-%d.jpg" % (seed, i)))
        with open(paths[-1], "wb") as f:
            f.write(buf.getvalue())
    out = subprocess.run(["b3sum", "--no-names"] + paths, check=True, capture_output=True,
                         text=True).stdout.split() if paths else []
    assert len(set(out)) == count, "pictures alike"
    files = []
    for digest, path in zip(out, paths):
        with open(path, "rb") as f:
            files.append((digest, f.read()))
        os.remove(path)
    return files


def sync(ws):
    t = time.perf_counter()
    report = ws.bridge.call("receiver_sync_now", {"practitionerId": "prat-1"},
                            timeout=SYNC_TIMEOUT)
    return time.perf_counter() - t, report


def naive_script(rows):
    lines = ["BEGIN;"]
    for r in rows:
        o = json.loads(r["payload_json"])
        cols = list(o)
        values = ["'" + v.replace("'", "''") + "'" if isinstance(v, str) else json.dumps(v)
                  for v in o.values()]
        sets = ["%s = excluded.%s" % (c, c) for c in cols if c != "id"]
        lines.append("INSERT INTO %s (%s) VALUES (%s) ON CONFLICT(id) DO UPDATE SET %s;"
                     % (r["table_name"], ", ".join(cols), ", ".join(values), ", ".join(sets)))
    lines.append("COMMIT;")
    return "\n".join(lines) + "\n"


def server_in(folder):
    os.makedirs(folder)
    server = PracticeServer(folder)
    server.log_bodies = False
    return server


def media_gets(server):
    """Downloads asked of `server` so far (not the states of files)."""
    with server.lock:
        paths = [r["path"].split("?")[0] for r in server.requests if r["method"] == "GET"]
    return sum(1 for p in paths if p.startswith("/media/") and not p.endswith("/state"))


def join(root, n, with_files, machine):
    """The first and second sync of a workstation joining a practice of `n` rows, and the sqlite3
    tool's path for the same rows."""
    server = server_in(os.path.join(root, "srv-join-%d" % n))
    store = server.enable_sync()
    store.page_size = 1000
    ws = None
    try:
        patients, sessions = n // 10, n // 5
        photos = n - patients - sessions
        files = jpegs(os.path.join(root, "jpeg"), with_files, n % 251)
        Rows(store).practice("", patients, sessions, photos, files)
        ws = Workstation(root, "join-%d" % n, server, machine)
        fresh = os.path.join(root, "fresh-%d.db" % n)
        subprocess.run(["sqlite3", os.path.join(ws.catalog, "catalog.db"), ".backup '%s'" % fresh],
                       check=True)
        first, report = sync(ws)
        held = ws.sql("SELECT COUNT(*) FROM photos")[0][0]
        got = ws.sql("SELECT COUNT(*) FROM photos WHERE raw_path IS NOT NULL")[0][0]
        assert held == photos and got == with_files, (held, got, report)
        asked = media_gets(server)
        second, report2 = sync(ws)
        refused = photos - with_files
        assert media_gets(server) - asked == refused, (media_gets(server) - asked, refused)
        ws.app.stop()
        script = os.path.join(root, "naive-%d.sql" % n)
        with open(script, "w") as f:
            f.write(naive_script(store.rows))
        t = time.perf_counter()
        with open(script) as f:
            subprocess.run(["sqlite3", fresh], stdin=f, check=True, capture_output=True)
        naive = time.perf_counter() - t
        os.remove(script)
        print("join %d rows (%d photos, %d with their files on the server): first sync %.2f s; "
              "sqlite3 tool, the same rows: %.2f s; ratio %.2f; second sync (%d refused "
              "downloads) %.2f s, %.3f ms a photo"
              % (n, photos, with_files, first, naive, first / naive, refused, second,
                 1000 * second / max(1, refused)))
        print("  reports: %s / %s" % (json.dumps(report, sort_keys=True),
                                      json.dumps(report2, sort_keys=True)))
        print("load %s" % open("/proc/loadavg").read().strip())
    finally:
        if ws:
            ws.app.stop()
        server.close()


def small_files(folder, count, seed):
    """`count` distinct small files' contents: (digest, bytes) each."""
    os.makedirs(folder, exist_ok=True)
    files = []
    for start in range(0, count, 5000):
        paths, datas = [], []
        for i in range(start, min(count, start + 5000)):
            datas.append(b"original %d of set %d" % (i, seed))
            paths.append(os.path.join(folder, "%d.bin" % i))
            with open(paths[-1], "wb") as f:
                f.write(datas[-1])
        out = subprocess.run(["b3sum", "--no-names"] + paths, check=True, capture_output=True,
                             text=True).stdout.split()
        files.extend(zip(out, datas))
        for path in paths:
            os.remove(path)
    return files


def station(root, name, photos, arrived, machine):
    """A workstation made by a first sync of `photos` photos (a tenth as many patients, a fifth
    as many sessions), with their files arrived or awaited: (server, store, workstation)."""
    server = server_in(os.path.join(root, "srv-" + name))
    store = server.enable_sync()
    store.page_size = 1000
    patients, sessions = max(1, photos // 10), max(1, photos // 5)
    files = small_files(os.path.join(root, "files-" + name), photos, photos) if arrived else ()
    # Awaited: the photos name no file, so that the media step has nothing of its own to fetch.
    Rows(store).practice("", patients, sessions, photos, files, hashes=False)
    ws = Workstation(root, name, server, machine)
    t = time.perf_counter()
    if arrived:
        # The rows first, then each original put in place and recorded as the server's, as
        # received files are: the media step would make a proxy of each.
        store.accepting_writes = False
        sync(ws)
        ws.app.stop()
        db = sqlite3.connect(os.path.join(ws.catalog, "catalog.db"))
        rows = []
        for i, (digest, data) in enumerate(files):
            session = i % sessions
            rel = "media/patients/pat-%d/sessions/ses-%d/raw/pho-%d.jpg" % (
                session % patients, session, i)
            os.makedirs(os.path.dirname(ws.path(rel)), exist_ok=True)
            with open(ws.path(rel), "wb") as f:
                f.write(data)
            rows.append((rel, "pho-%d" % i, digest))
        with db:
            db.executemany("UPDATE photos SET raw_path = ? WHERE id = ?",
                           [(rel, pid) for rel, pid, _ in rows])
            db.executemany("UPDATE held_media SET on_server = 1 WHERE hash = ?",
                           [(d,) for _, _, d in rows])
        db.close()
        ws.restart()
        store.accepting_writes = True
    sync(ws)
    made = time.perf_counter() - t
    held = ws.sql("SELECT COUNT(*) FROM photos")[0][0]
    got = ws.sql("SELECT COUNT(*) FROM photos WHERE raw_path IS NOT NULL")[0][0]
    assert held == photos and got == (photos if arrived else 0), (name, held, got)
    print("%s: made by a first sync of %d photos in %.1f s" % (name, photos, made))
    return server, store, ws


def nothing_new(stations, large, small, rounds):
    """Syncs with nothing new of each station, interleaved; medians and ratios large / small."""
    times = {name: [] for name in stations}
    for _ in range(rounds):
        for name, (server, _, ws) in stations.items():
            asked = len(server.requests)
            t, report = sync(ws)
            assert report["pushed"] == 0 and report["pulled"] == 0, (name, report)
            assert report["mediaUploaded"] == 0 and report["mediaDownloaded"] == 0, (name, report)
            times[name].append(t)
            # Only the run's own requests: meta, one pull page; nothing a photo.
            assert len(server.requests) - asked <= 3, (name, server.requests[asked:])
    for files in ("arrived", "awaited"):
        big, little = times["%d-%s" % (large, files)], times["%d-%s" % (small, files)]
        ratios = [b / s for b, s in zip(big, little)]
        print("sync with nothing new, files %s: %d photos %.4f s, %d photos %.4f s (medians); "
              "median ratio %.2f; ratios %s"
              % (files, large, statistics.median(big), small, statistics.median(little),
                 statistics.median(ratios), " ".join("%.2f" % r for r in ratios)))
    print("load %s" % open("/proc/loadavg").read().strip())


def pull_large_over_empty(root, large, holding, pulled, iterations):
    large_srv, large_store, large_ws = large
    empty_srv = server_in(os.path.join(root, "srv-empty"))
    stations = []
    try:
        empty_store = empty_srv.enable_sync()
        empty_store.page_size = 1000
        sessions, patients = max(1, pulled // 10), max(1, pulled // 100)
        empty_s, large_s, ratios = [], [], []
        for it in range(iterations):
            tag = "n%d-" % it
            files = jpegs(os.path.join(root, "jpeg"), pulled, it + 1)
            Rows(large_store).practice(tag, patients, sessions, pulled, files)
            empty_store.rows = []
            Rows(empty_store).practice(tag, patients, sessions, pulled, files)
            empty = Workstation(root, "empty-%d" % it, empty_srv, ("%x" % (it + 1)) * 32)
            stations.append(empty)
            e, _ = sync(empty)
            g, _ = sync(large_ws)
            for ws, want in ((empty, pulled), (large_ws, pulled * (it + 1))):
                got = ws.sql("SELECT COUNT(*) FROM photos WHERE raw_path IS NOT NULL")[0][0]
                assert got == want, (ws.catalog, got, want)
            empty.app.stop()
            empty_s.append(e)
            large_s.append(g)
            ratios.append(g / e)
        print("pull of %d new photos with their files: into %d photos %.3f s, into an empty "
              "catalogue %.3f s (medians); median ratio %.2f; ratios %s"
              % (pulled, holding, statistics.median(large_s), statistics.median(empty_s),
                 statistics.median(ratios), " ".join("%.2f" % r for r in ratios)))
        print("load %s" % open("/proc/loadavg").read().strip())
    finally:
        for ws in stations:
            ws.app.stop()
        empty_srv.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rows", default="10000,100000")
    ap.add_argument("--iterations", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--skip-join", action="store_true")
    ap.add_argument("--skip-steady", action="store_true")
    ap.add_argument("--skip-pull", action="store_true")
    args = ap.parse_args()
    zelvio_client.EXE = args.exe
    sizes = [500] if args.smoke else [int(x) for x in args.rows.split(",")]
    holding, small, pulled = (1500, 150, 50) if args.smoke else (150000, 1500, 500)
    iterations = 1 if args.smoke else args.iterations
    rounds = 1 if args.smoke else args.rounds
    print("load %s" % open("/proc/loadavg").read().strip())
    root = tempfile.mkdtemp(prefix="zelvio-bench-sync-join-")
    stations = {}
    try:
        if not args.skip_join:
            for k, n in enumerate(sizes):
                join(root, n, 20 if args.smoke else 200, ("%x" % (k + 10)) * 32)
        if not (args.skip_steady and args.skip_pull):
            kinds = [(holding, False)]
            if not args.skip_steady:
                kinds += [(holding, True), (small, False), (small, True)]
            for k, (n, arrived) in enumerate(kinds):
                name = "%d-%s" % (n, "arrived" if arrived else "awaited")
                stations[name] = station(root, name, n, arrived, ("%x" % (k + 10)) * 32)
        if not args.skip_steady:
            nothing_new(stations, holding, small, rounds)
        if not args.skip_pull:
            pull_large_over_empty(root, stations["%d-awaited" % holding], holding, pulled,
                                  iterations)
    finally:
        for server, _, ws in stations.values():
            ws.app.stop()
            server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
