"""Calls through the real program's bridge, as the page makes them.

1. Round trips of two trivial synchronous commands (get_ui_settings, without then with its
   file, and catalog_is_open) against a Unix-socket JSON echo started by this script in a
   process of its own: one client, one call at a time, interleaved in blocks with the echo;
   p50, p99 and the p50 ratio to the echo.
2. home_search and patient_list with a search text on a catalogue of 20,000 patients, 200,000
   sessions and 2,000 clinical cases (a tenth with --smoke), generated directly with SQLite,
   against the same matching done in this process with SQLite LIKE on the folded texts (the
   floor); p50 and p99 of each, the p50 ratio, and the first home search after an opening
   count (patient_increment_open) and after a new clinical case.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import socket
import sqlite3
import statistics
import sys
import tempfile
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from zelvio_client import App  # noqa: E402
from gallery_search import percentile  # noqa: E402

NOMS = ["Martin", "Bernard", "Dubois", "Thomas", "Robert", "Richard", "Petit", "Durand", "Leroy",
        "Moreau", "Simon", "Laurent", "Lefèvre", "Michel", "Garcia", "David", "Bertrand", "Roux",
        "Vincent", "Fournier", "Morel", "Girard", "André", "Martinez", "Müller", "Chevalier"]
PRENOMS = ["Léa", "Hugo", "Chloé", "Lucas", "Inès", "Louis", "Jade", "Gabriel", "Zoé", "Jules",
           "Éloïse", "Arthur", "Anaïs", "Raphaël", "Manon", "Noé", "Camille", "Paul"]
TITLES = ["Bilan initial", "Contrôle", "Suivi orthodontique", "Pose de l'appareil", "Dépose",
          "Urgence", "Photos extra-orales", "Séance de contrôle"]


class LineClient:
    """One connection, one call at a time; event lines in between are skipped."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 0

    def call(self, cmd, args):
        self.next_id += 1
        self.sock.sendall(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode()
                          + b"\n")
        while True:
            nl = self.buf.find(b"\n")
            while nl < 0:
                data = self.sock.recv(1 << 20)
                if not data:
                    raise RuntimeError("connection closed")
                self.buf += data
                nl = self.buf.find(b"\n")
            line, self.buf = self.buf[:nl], self.buf[nl + 1:]
            msg = json.loads(line)
            if msg.get("id") == self.next_id:
                if "err" in msg:
                    raise RuntimeError("%s: %s" % (cmd, msg["err"]))
                return msg.get("ok")

    def close(self):
        self.sock.close()


def echo_server(path, ready):
    """Answers each line {"id":n,...} with {"id":n,"ok":<its args>}."""
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(1)
    ready.set()
    conn, _ = srv.accept()
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while True:
            nl = buf.find(b"\n")
            if nl < 0:
                break
            line, buf = buf[:nl], buf[nl + 1:]
            req = json.loads(line)
            conn.sendall(json.dumps({"id": req["id"], "ok": req.get("args")},
                                    separators=(",", ":")).encode() + b"\n")


def timed_calls(client, cmd, args, n):
    out = []
    for _ in range(n):
        t = time.perf_counter()
        client.call(cmd, args)
        out.append((time.perf_counter() - t) * 1e6)
    return out


def round_trips(app, root, total, block):
    echo_path = os.path.join(root, "echo.sock")
    ready = multiprocessing.Event()
    echo = multiprocessing.Process(target=echo_server, args=(echo_path, ready), daemon=True)
    echo.start()
    ready.wait(30)
    echo_client = LineClient(echo_path)
    bridge = LineClient(app.socket_path)

    def interleaved(cases):
        for _, client, cmd, args in cases:
            timed_calls(client, cmd, args, min(block, 500))  # warm-up
        times = {name: [] for name, *_ in cases}
        done = 0
        while done < total:
            n = min(block, total - done)
            for name, client, cmd, args in cases:
                times[name] += timed_calls(client, cmd, args, n)
            done += n
        return times

    # First as on a machine where the UI settings were never saved, then with their file.
    times = interleaved([("echo", echo_client, "get_ui_settings", {}),
                         ("get_ui_settings, no file", bridge, "get_ui_settings", {})])
    base_absent = statistics.median(times.pop("echo"))
    bridge.call("update_ui_settings", {"settings": {"splashForeground": True}})
    cases = [("echo", echo_client, "get_ui_settings", {}),
             ("get_ui_settings", bridge, "get_ui_settings", {}),
             ("catalog_is_open", bridge, "catalog_is_open", {})]
    times.update(interleaved(cases))
    echo_client.close()
    bridge.close()
    echo.join(10)
    base = statistics.median(times["echo"])
    print("round trips: %d per case, interleaved in blocks of %d" % (total, block))
    print("%-26s %10s %10s %12s" % ("case", "p50 us", "p99 us", "p50 / echo"))
    for name, t in times.items():
        b = base_absent if name.endswith("no file") else base
        print("%-26s %10.1f %10.1f %12.2f" % (name, statistics.median(t), percentile(t, 0.99),
                                             statistics.median(t) / b))


def generate(db_path, patients):
    """Patients, ten sessions each with a speciality, one clinical case per ten patients."""
    db = sqlite3.connect(db_path)
    db.execute("PRAGMA foreign_keys = OFF")
    with db:
        for table, values in (("noms", NOMS), ("prenoms", PRENOMS), ("titles", TITLES)):
            db.execute("CREATE TEMP TABLE %s(i INTEGER PRIMARY KEY, v TEXT)" % table)
            db.executemany("INSERT INTO %s VALUES (?, ?)" % table, enumerate(values))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO patients (id, nom, prenom, date_naissance) SELECT printf('pat%05d', i), "
            "(SELECT v FROM noms WHERE noms.i = n.i % ?), "
            "(SELECT v FROM prenoms WHERE prenoms.i = (n.i / ?) % ?), "
            "printf('19%02d-0%d-1%d', 50 + i % 50, 1 + i % 9, i % 10) FROM n",
            (patients, len(NOMS), len(NOMS), len(PRENOMS)))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO sessions (id, patient_id, title, specialty_id, created_at, captured_at) "
            "SELECT printf('ses%06d', i), printf('pat%05d', i / 10), "
            "(SELECT v FROM titles WHERE titles.i = n.i % ?), printf('spec%d', i % 9), "
            "datetime('2015-01-01', printf('+%d minutes', i * 37)), "
            "datetime('2015-01-01', printf('+%d minutes', i * 37)) FROM n",
            (patients * 10, len(TITLES)))
        db.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO clinical_cases (id, title, specialty_id, photo_ids, created_at) "
            "SELECT printf('case%04d', i), 'Cas ' || (SELECT v FROM noms WHERE noms.i = n.i % ?)"
            " || ' ' || (SELECT v FROM titles WHERE titles.i = n.i % ?), printf('spec%d', i % 9),"
            " '[]', datetime('2016-01-01', printf('+%d hours', i)) FROM n",
            (patients // 10, len(NOMS), len(TITLES)))
    db.close()


def fold(text):
    """Lower case without accents, as the program's search compares texts."""
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()


class Floor:
    """The same matching in this process: LIKE over the folded texts, the count and a page."""

    def __init__(self, db_path):
        src = sqlite3.connect(db_path)
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE TABLE home (kind INTEGER, id TEXT, text TEXT, created TEXT)")
        self.db.execute("CREATE TABLE pat (id TEXT, nom TEXT, prenom TEXT, text TEXT)")
        self.db.executemany(
            "INSERT INTO home VALUES (0, ?, ?, ?)",
            ((sid, fold("%s %s %s" % (title, nom, prenom)), created) for sid, title, nom, prenom,
             created in src.execute(
                 "SELECT s.id, s.title, p.nom, p.prenom, s.created_at FROM sessions s JOIN "
                 "patients p ON p.id = s.patient_id WHERE s.specialty_id IS NOT NULL AND "
                 "s.deleted_at IS NULL AND p.deleted_at IS NULL")))
        self.db.executemany("INSERT INTO home VALUES (1, ?, ?, ?)",
                            ((cid, fold(title), created) for cid, title, created in
                             src.execute("SELECT id, title, created_at FROM clinical_cases")))
        self.db.executemany("INSERT INTO pat VALUES (?, ?, ?, ?)",
                            ((pid, nom, prenom, fold(nom + " " + prenom)) for pid, nom, prenom in
                             src.execute("SELECT id, nom, prenom FROM patients "
                                         "WHERE deleted_at IS NULL")))
        src.close()

    def home_search(self, query):
        words = fold(query).split()
        where = " AND ".join(["text LIKE ?"] * len(words))
        likes = ["%" + w + "%" for w in words]
        out = {}
        for kind, name in ((0, "sessions"), (1, "cases")):
            total = self.db.execute("SELECT COUNT(*) FROM home WHERE kind = ? AND " + where,
                                    [kind] + likes).fetchone()[0]
            page = self.db.execute("SELECT id FROM home WHERE kind = ? AND " + where +
                                   " ORDER BY created DESC LIMIT 20", [kind] + likes).fetchall()
            out[name] = (total, len(page))
        return out

    def patient_list(self, search):
        return self.db.execute("SELECT id FROM pat WHERE text LIKE ? ORDER BY nom, prenom "
                               "LIMIT 100", ("%" + fold(search) + "%",)).fetchall()


def timed(fn, runs):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out.append((time.perf_counter() - t) * 1000)
    return out


def searches(app, root, patients, runs):
    catalog = os.path.join(root, "Catalogue")
    app.bridge.call("catalog_create", {"params": {"path": catalog}})
    start = time.perf_counter()
    generate(os.path.join(catalog, "catalog.db"), patients)
    print("\ngenerated %d patients, %d sessions, %d clinical cases in %.1f s"
          % (patients, patients * 10, patients // 10, time.perf_counter() - start))
    app.bridge.call("catalog_open", {"path": catalog})
    floor = Floor(os.path.join(catalog, "catalog.db"))
    client = LineClient(app.socket_path)
    cases = []
    for q in ("martin", "contrôle", "martin pa"):
        cases.append(("home_search %r" % q,
                      lambda q=q: client.call("home_search", {"query": q}),
                      lambda q=q: floor.home_search(q)))
    cases.append(("patient_list 'martin'",
                  lambda: client.call("patient_list", {"search": "martin"}),
                  lambda: floor.patient_list("martin")))
    print("%-28s %9s %9s %9s %9s %8s" % ("call (ms)", "p50", "p99", "floor p50", "floor p99",
                                         "ratio"))
    for name, through_bridge, in_process in cases:
        through_bridge()  # reads the candidates once
        in_process()
        bridge_ms, floor_ms = [], []
        for _ in range(4):  # interleaved
            bridge_ms += timed(through_bridge, runs // 4)
            floor_ms += timed(in_process, runs // 4)
        print("%-28s %9.2f %9.2f %9.2f %9.2f %8.2f"
              % (name, statistics.median(bridge_ms), percentile(bridge_ms, 0.99),
                 statistics.median(floor_ms), percentile(floor_ms, 0.99),
                 statistics.median(bridge_ms) / statistics.median(floor_ms)))
    firsts = []
    for k in range(max(3, runs // 20)):
        client.call("patient_increment_open", {"patientId": "pat%05d" % (k * 7)})
        t = time.perf_counter()
        client.call("home_search", {"query": "martin"})
        firsts.append((time.perf_counter() - t) * 1000)
    print("%-28s %9.2f %9.2f   (%d openings)" % ("first home_search after open", statistics.median(
        firsts), max(firsts), len(firsts)))
    # A write the search reads (a new case), then the first search: only the cases are read again.
    after_case = []
    for k in range(max(3, runs // 20)):
        client.call("clinical_case_create", {"params": {"title": "Martin cas %d" % k, "specialtyId": "spec1",
                                                        "photoIds": ["ph%d" % k]}})
        t = time.perf_counter()
        client.call("home_search", {"query": "martin"})
        after_case.append((time.perf_counter() - t) * 1000)
    print("%-28s %9.2f %9.2f   (%d cases)" % ("first home_search after case", statistics.median(
        after_case), max(after_case), len(after_case)))
    client.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    total, block = (1000, 250) if args.smoke else (20000, 1000)
    patients, runs = (2000, 20) if args.smoke else (20000, 200)
    root = tempfile.mkdtemp(prefix="zelvio-bench-bridge-")
    try:
        app = App(root=os.path.join(root, "app"), exe=args.exe)
        try:
            print("machine load at start: %.1f" % os.getloadavg()[0])
            round_trips(app, root, total, block)
            searches(app, root, patients, runs)
        finally:
            app.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
