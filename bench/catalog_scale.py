"""The scale curve of the everyday catalogue commands over the real program's bridge: catalogues
of a thousandth-sized practice shape (10 sessions a patient, 3 photos a session, a trash of a
fixed size) at 1/100, 1/10 and the full 1.5 million photos, generated directly with SQLite;
medians of the timed calls after a warm-up, then each command's growth per 10x data. With
--smoke: 1/100 and 1/10 only, one timed call each."""
import argparse
import json
import os
import socket
import shutil
import statistics
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from gallery_fixture import generate  # noqa: E402
from zelvio_client import App  # noqa: E402

PHOTOS_PER_SESSION = 3
FULL_PATIENTS = 50000  # 500,000 sessions, 1,500,000 photos

# (name, command, arguments, paged): a paged command answers one page whatever the size.
COMMANDS = [
    ("gallery_search, no filter", "gallery_search", {"params": {}}, True),
    ("gallery_search, one tag", "gallery_search", {"params": {"tagCodes": ["arch.upper"]}}, True),
    ("gallery_search, one month", "gallery_search",
     {"params": {"dateFrom": "2022-03-01 00:00:00", "dateTo": "2022-03-31 23:59:59"}}, True),
    ("gallery_search, text common", "gallery_search", {"params": {"searchText": "martin"}}, True),
    ("gallery_search, text rare", "gallery_search", {"params": {"searchText": "dubois17"}}, True),
    # The last Dubois at each size: a name no other holds, whatever the size.
    ("gallery_search, text one patient", "gallery_search",
     lambda patients: {"params": {"searchText": "Dubois%d" % ((patients - 3) // 16)}}, True),
    ("gallery_search, one speciality", "gallery_search",
     {"params": {"specialtyIds": ["spec1"]}}, True),
    ("gallery_search, text rare + speciality", "gallery_search",
     {"params": {"searchText": "dubois17", "specialtyIds": ["spec1"]}}, True),
    ("gallery_search, one tag + speciality", "gallery_search",
     {"params": {"tagCodes": ["arch.upper"], "specialtyIds": ["spec1"]}}, True),
    ("gallery_search, one hashtag + speciality", "gallery_search",
     {"params": {"hashtagIds": ["ht_04"], "specialtyIds": ["spec1"]}}, True),
    ("gallery_get_filter_stats", "gallery_get_filter_stats", {}, False),
    ("list_sessions_by_specialty", "list_sessions_by_specialty", {"specialtyId": "spec1"}, False),
    ("trash_list", "trash_list", {}, True),
    ("catalog_get_photos_count_last_days 30", "catalog_get_photos_count_last_days",
     {"days": 30}, True),
    ("catalog_get_stats", "catalog_get_stats", {}, False),
    ("session_list_by_patient", "session_list_by_patient", {"patientId": "pat00042"}, True),
]


def make_catalogue(app, folder, patients):
    app.bridge.call("catalog_create", {"params": {"path": folder}})
    db_path = os.path.join(folder, "catalog.db")
    generate(db_path, patients, PHOTOS_PER_SESSION)
    db = sqlite3.connect(db_path)
    with db:
        # A trash of the same size at every scale: 20 photo roots and 3 session roots.
        db.execute("UPDATE photos SET deleted_root = id WHERE deleted_at IS NOT NULL AND "
                   "CAST(substr(id, 4) AS INTEGER) < 1000")
        db.execute("UPDATE sessions SET deleted_at = datetime('now'), deleted_root = id "
                   "WHERE id IN ('ses000101', 'ses000202', 'ses000303')")
        db.execute("UPDATE photos SET deleted_at = datetime('now'), deleted_root = session_id "
                   "WHERE session_id IN ('ses000101', 'ses000202', 'ses000303')")
        # The generator's import times run 18 minutes apart, past today from 1.5 million
        # photos on: those moved back, so that the last days hold only the few below.
        db.execute("UPDATE photos SET created_at = datetime(created_at, '-60 years') "
                   "WHERE created_at >= datetime('now', '-31 days')")
        # Photos of the last days, a few per size.
        db.execute("UPDATE photos SET created_at = datetime('now', '-1 days') "
                   "WHERE CAST(substr(id, 4) AS INTEGER) % 5000 = 7")
    db.close()


class RawAnswers:
    """A connection of its own to the program's bridge, read as bytes: a call is timed to the
    last byte of its answer. Parsing a list of 26 MB takes Python longer than the program takes
    to write it, and that is not the program's cost."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next = 1 << 30  # apart from the client's own ids
        self.buf = bytearray()

    def timed(self, cmd, args):
        self.next += 1
        head = b'{"id":%d,' % self.next
        t = time.perf_counter()
        self.sock.sendall(json.dumps({"cmd": cmd, "args": args, "id": self.next}).encode() + b"\n")
        while True:
            end = self.buf.find(b"\n")
            if end < 0:
                data = self.sock.recv(1 << 22)
                if not data:
                    raise RuntimeError("bridge closed")
                self.buf += data
                continue
            line = bytes(self.buf[:end])
            del self.buf[:end + 1]
            if line.startswith(head):  # events and other answers are passed over
                if line.startswith(head + b'"err"'):
                    raise RuntimeError(line.decode())
                return (time.perf_counter() - t) * 1000

    def close(self):
        self.sock.close()


def timed(call):
    t = time.perf_counter()
    call()
    return (time.perf_counter() - t) * 1000


def measure(app, folder, runs, patients):
    call = app.bridge.call
    out = {}
    # The first command after opening, and the first home search after opening (it builds its
    # candidates), each over a few openings.
    firsts, homes = [], []
    for _ in range(max(1, min(runs, 3))):
        call("catalog_open", {"path": folder})
        firsts.append(timed(lambda: call("session_list_by_patient", {"patientId": "pat00042"})))
        homes.append(timed(lambda: call("home_search", {"query": "martin"})))
    out["first command after catalog_open"] = (statistics.median(firsts), True)
    out["home_search, first call after opening"] = (statistics.median(homes), True)
    # The search right after a write to a session and to a patient, as the page types again.
    home = lambda: call("home_search", {"query": "martin"})
    for name, write in [
            ("home_search after a session write",
             lambda i: call("session_update_title", {"sessionId": "ses000042",
                                                     "title": "Séance %d" % i})),
            ("home_search after a patient write",
             lambda i: call("patient_update", {"params": {"id": "pat00042",
                                                          "prenom": "Marie%d" % i}}))]:
        times = []
        for i in range(runs):
            write(i)
            times.append(timed(home))
        out[name] = (statistics.median(times), True)
    raw = RawAnswers(app.socket_path)
    try:
        for name, cmd, args, paged in COMMANDS:
            if callable(args):
                args = args(patients)
            call(cmd, args)
            out[name] = (statistics.median(raw.timed(cmd, args) for _ in range(runs)), paged)
    finally:
        raw.close()
    return out


def report(label, results):
    names = list(results[0][1])
    print("\n%s (median ms; load %s)" % (label, open("/proc/loadavg").read().split()[0]))
    print("%-40s" % "command" + "".join("%12d" % p for p, _ in results) + "%14s" % "growth x10")
    worst = 0.0
    for name in names:
        row = [r[name][0] for _, r in results]
        growth = [b / a for a, b in zip(row, row[1:]) if a > 0]
        g = max(growth) if growth else 0.0
        paged = results[0][1][name][1]
        if paged:
            worst = max(worst, g)
        print("%-40s" % name + "".join("%12.2f" % v for v in row) +
              "%14s" % ("%.2f%s" % (g, "" if paged else " (all)")))
    print("largest growth of a paged command per 10x data: %.2fx" % worst)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--baseline-exe", help="another build of the program, timed on a copy of "
                                           "each catalogue made before the first opens it")
    ap.add_argument("--baseline-sizes", default=None,
                    help="the sizes the baseline is timed at (default: all)")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=5, help="timed calls per command")
    ap.add_argument("--sizes", default=None,
                    help="fractions of the full size, comma-separated (default 0.01,0.1,1)")
    args = ap.parse_args()
    runs = 1 if args.smoke else args.runs
    fractions = [float(f) for f in (args.sizes or ("0.01,0.1" if args.smoke else "0.01,0.1,1"))
                 .split(",")]
    base_fractions = ([float(f) for f in args.baseline_sizes.split(",")]
                      if args.baseline_sizes else fractions) if args.baseline_exe else []
    root = tempfile.mkdtemp(prefix="zelvio-bench-scale-")
    results, base_results = [], []
    try:
        app = App(root=os.path.join(root, "app"), exe=args.exe)
        base = App(root=os.path.join(root, "base"), exe=args.baseline_exe) \
            if args.baseline_exe else None
        try:
            for f in fractions:
                patients = int(FULL_PATIENTS * f)
                folder = os.path.join(root, "Catalogue-%d" % patients)
                start = time.perf_counter()
                # Made by the baseline when there is one, so that the indexes this program
                # adds at opening are not there for the baseline.
                make_catalogue(base if f in base_fractions else app, folder, patients)
                photos = patients * 10 * PHOTOS_PER_SESSION
                print("generated %d photos in %.1f s (load %s)" % (
                    photos, time.perf_counter() - start, open("/proc/loadavg").read().split()[0]),
                    flush=True)
                if f in base_fractions:
                    copy = folder + "-baseline"
                    shutil.copytree(folder, copy)
                    base_results.append((photos, measure(base, copy, runs, patients)))
                    shutil.rmtree(copy, ignore_errors=True)
                results.append((photos, measure(app, folder, runs, patients)))
                shutil.rmtree(folder, ignore_errors=True)
        finally:
            app.stop()
            if base:
                base.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if base_results:
        report("baseline %s" % args.baseline_exe, base_results)
    report(args.exe, results)
    print("load average: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
