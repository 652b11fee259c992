#!/usr/bin/python3
"""Case packages through the real programs, beside the tools a user would pick.

case_package.py --exe PATH [--smoke] [--rounds N]
- the write of a case of 40 photos of 24 megapixels (envoi_ecrire, from the call to its answer)
  against `zip -r -0` of the same originals;
- the import of that package into an empty catalogue of another program (envoi_importer:
  originals extracted and checked, rows applied, proxies and thumbnails made) against `unzip`
  of the same package;
ours and the anchor in turn, each started with the programs idle and the page cache written
out, medians of the rounds; the memory of ours is the program's peak above its resident size
just before the call, that of the anchor its peak.
--smoke uses 4 photos of 1200 x 800 and one round.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402
from envoi_fixtures import Workstation  # noqa: E402
from handoff import anchor, noisy_jpeg, program_peak_reset, report, rss_kib  # noqa: E402
from reports import peak_rss_kib  # noqa: E402


def distinct_copy(model, path, k):
    """The model with a comment segment of its own after SOI: the same picture, another hash."""
    with open(model, "rb") as f:
        data = f.read()
    note = b"copie %d" % k
    with open(path, "wb") as f:
        f.write(data[:2] + b"\xff\xfe" + (len(note) + 2).to_bytes(2, "big") + note + data[2:])


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settled(*programs):
    """The programs done with what a call left them to do in the background (the thumbnails an
    import queues), and the dirty pages of the round before written out, so that no measure
    pays for them."""
    for ws in programs:
        deadline = time.time() + 60
        while time.time() < deadline:
            before = cpu_ticks(ws.app.proc.pid)
            time.sleep(0.5)
            if cpu_ticks(ws.app.proc.pid) - before <= 2:
                break
    os.sync()
    time.sleep(0.2)


def ours(ws, cmd, args):
    """Seconds of one call, and the program's peak memory above its size before it (KiB)."""
    settled(ws)
    pid = ws.app.proc.pid
    program_peak_reset(pid)
    before = rss_kib(pid)
    t = time.perf_counter()
    answer = ws.call(cmd, args, timeout=900)
    return (time.perf_counter() - t, peak_rss_kib(pid) - before), answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(args.exe)
    count, (w, h) = (4, (1200, 800)) if args.smoke else (40, (6000, 4000))
    rounds = 1 if args.smoke else args.rounds
    print("load %s" % open("/proc/loadavg").read().strip())

    work = tempfile.mkdtemp(prefix="zelvio-bench-case-")
    sender = receiver = None
    try:
        env = {"ZELVIO_TEST_SLOW_FILE_STEP_MS": "0"}
        sender = Workstation(work, "envoi", env=env)
        receiver = Workstation(work, "recoit", env=env)
        inbox = os.path.join(work, "inbox")
        os.makedirs(inbox)
        models = [os.path.join(work, "model%d.jpg" % k) for k in range(min(4, count))]
        for k, m in enumerate(models):
            noisy_jpeg(m, w, h, k)
        for i in range(count):
            distinct_copy(models[i % len(models)], os.path.join(inbox, "IMG_%04d.JPG" % i), i)
        pid = sender.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        sid = sender.call("session_create", {"params": {"patientId": pid, "title": "Bench"}})
        photos = sender.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                     "sessionId": sid}, timeout=900)
        assert len(photos) == count, photos
        case = sender.call("clinical_case_create", {"params": {
            "title": "Cas banc", "specialtyId": "ortho", "photoIds": [p["id"] for p in photos]}})
        stored = sender.sql("SELECT raw_path FROM photos LIMIT 1")[0][0]
        raw = os.path.join(sender.catalog, os.path.dirname(stored))
        size = sum(os.path.getsize(os.path.join(raw, f)) for f in os.listdir(raw))
        print("%d photos of %dx%d, %.0f MB of originals" % (count, w, h, size / 1e6))
        time.sleep(1)  # the programs' own start-up work settles

        written, zipped, imported, unzipped = [], [], [], []
        package = os.path.join(work, "cas.zelvio")
        for r in range(rounds):
            # Each write makes a new file, as zip does: replacing the last round's would add the
            # dropping of its pages to ours alone.
            if os.path.exists(package):
                os.remove(package)
            m, answer = ours(sender, "envoi_ecrire", {"caseId": case, "garderIdentite": False,
                                                       "chemin": package})
            assert answer["photos"] == count, answer
            written.append(m)
            plain = os.path.join(work, "plain.zip")
            settled(sender)
            zipped.append(anchor(["sh", "-c", "cd '%s' && zip -q -r -0 '%s' ." % (raw, plain)]))
            os.remove(plain)

            receiver.call("catalog_create", {"params": {"path": os.path.join(work, "r%d" % r)}})
            m, answer = ours(receiver, "envoi_importer", {"chemin": package})
            assert (answer["photos"], answer["fichiersNonRanges"]) == (count, 0), answer
            imported.append(m)
            out = os.path.join(work, "unzip%d" % r)
            settled(receiver)
            unzipped.append(anchor(["unzip", "-q", "-o", package, "-d", out]))
            shutil.rmtree(out)
        mb = os.path.getsize(package) / 1e6
        report("case package write, %d photos (%.0f MB)" % (count, mb), written, zipped, "zip -r -0",
               above_idle=True)
        report("case package import, %d photos (%.0f MB)" % (count, mb), imported, unzipped, "unzip",
               above_idle=True)
        print("load %s" % open("/proc/loadavg").read().strip())
    finally:
        for ws in (sender, receiver):
            if ws:
                ws.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
