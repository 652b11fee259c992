#!/usr/bin/python3
"""The practice-software road of the application, through the real program and loopback:
- GET /vdds/media for one patient of 300 photos with thumbnails, once from cached thumbnails and
  once rendering every photo (no cache): seconds, beside the bridge program's 120 s limit;
- POST /vdds/export of 20 24-megapixel JPEGs beside `vips copy in.jpg out.jpg[Q=92]` on the same
  files: seconds and ratio;
- an import of 200 photos with the moment "eachPhoto" against a stand-in bridge program: bridge
  program runs and total seconds until the queue is empty.

Each figure is the median of ROUNDS runs; the runs compared with each other alternate.

vdds_practice.py --exe PATH [--smoke] [--rounds N]
  (--smoke: 10 photos, 2 exports of 600 x 400, 5 imports, one round)"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from PIL import Image  # noqa: E402

import zelvio_client  # noqa: E402
from loopback_client import read_bridge_info, request  # noqa: E402
from vdds_stand_in import StandInInstall, target  # noqa: E402


def picture(path, size, seed):
    Image.effect_noise(size, 40 + seed % 30).convert("RGB").save(path, quality=90)


def source(session, pho, size, seed):
    """The photo's original and its proxy, one picture of that size (the renders take either
    file); gives the original's path."""
    raw = os.path.join(session, "raw", pho + ".jpg")
    picture(raw, size, seed)
    shutil.copyfile(raw, os.path.join(session, "proxy", pho + ".jpg"))
    return raw


def linked_patient(app, catalog, system, number):
    pid = app.bridge.call("patient_create", {"params": {"nom": "Banc", "prenom": "B"}})
    zelvio_client.catalog_sql(catalog, "UPDATE patients SET external_system = ?, external_id = ? "
                              "WHERE id = ?", (system, number, pid))
    sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Banc"}})
    return pid, sid


def bench_media(app, catalog, count, rounds):
    pid, sid = linked_patient(app, catalog, "vdds", "1")
    cache = os.path.join(app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
    os.makedirs(cache, exist_ok=True)
    base = os.path.join(catalog, "media/patients/%s/sessions/%s" % (pid, sid))
    for i in range(count):
        pho = "media-%04d" % i
        zelvio_client.put_photo(catalog, pid, sid, pho, cached_thumbnail_path=pho + ".jpg",
                                width=2048, height=1365)
        source(base, pho, (2048, 1365), i)
        picture(os.path.join(cache, pho + ".jpg"), (320, 213), i)
    info = read_bridge_info(app)
    results = {"cached": [], "uncached": []}
    for _ in range(rounds):
        for label in ("cached", "uncached"):
            zelvio_client.catalog_sql(
                catalog, "UPDATE photos SET cached_thumbnail_path = %s WHERE session_id = ?"
                % ("id || '.jpg'" if label == "cached" else "NULL"), (sid,))
            folder = tempfile.mkdtemp(prefix="zv-bench-thumbs-")
            t0 = time.perf_counter()
            status, _, data = request(info, "GET", "/vdds/media?system=vdds&patid=1&thumbs=true"
                                      "&dir=" + folder, timeout=600)
            results[label].append(time.perf_counter() - t0)
            body = json.loads(data)
            assert status == 200 and len(body["items"]) == count and not body["warnings"], \
                data[:300]
            shutil.rmtree(folder, ignore_errors=True)
    cached, rendered = (statistics.median(results[k]) for k in ("cached", "uncached"))
    print("media %d photos, median of %d: cached thumbnails %.2f s (%.3f of the bridge's 120 s), "
          "rendered %.2f s (%.3f of 120 s)" % (count, rounds, cached, cached / 120, rendered,
                                               rendered / 120))


def bench_export(app, catalog, count, size, rounds):
    pid, sid = linked_patient(app, catalog, "vdds", "2")
    base = os.path.join(catalog, "media/patients/%s/sessions/%s" % (pid, sid))
    sources, ids = [], []
    for i in range(count):
        pho = "export-%03d" % i
        zelvio_client.put_photo(catalog, pid, sid, pho, width=size[0], height=size[1])
        sources.append(source(base, pho, size, i))
        ids.append("ZELVIO" + pho.encode().hex().upper())
    info = read_bridge_info(app)
    ours, vips = [], []
    for _ in range(rounds):
        out = tempfile.mkdtemp(prefix="zv-bench-export-")
        t0 = time.perf_counter()
        status, _, data = request(info, "POST", "/vdds/export", {"mmoids": ids, "dir": out},
                                  timeout=3600)
        ours.append(time.perf_counter() - t0)
        body = json.loads(data)
        assert status == 200 and len(body["paths"]) == count, data[:300]
        with Image.open(body["paths"][ids[0]]) as im:
            assert im.size == size, im.size  # the whole picture was rendered, not a stand-in
        t0 = time.perf_counter()
        for i, src in enumerate(sources):
            subprocess.run(["vips", "copy", src, os.path.join(out, "vips-%d.jpg[Q=92]" % i)],
                           check=True)
        vips.append(time.perf_counter() - t0)
        shutil.rmtree(out, ignore_errors=True)
    a, b = statistics.median(ours), statistics.median(vips)
    print("export %d x %dx%d, median of %d: %.2f s, vips copy %.2f s, ratio %.2f"
          % (count, size[0], size[1], rounds, a, b, a / b))


def bench_import(count, rounds):
    runs, totals = [], []
    for _ in range(rounds):
        r, t = import_once(count)
        runs.append(r)
        totals.append(t)
    print("import %d photos with eachPhoto, median of %d: %d push run(s), %.2f s until every "
          "photo was delivered (%.3f s a photo)" % (count, rounds, statistics.median(runs),
                                                    statistics.median(totals),
                                                    statistics.median(totals) / count))


def import_once(count):
    install = StandInInstall()
    tmp = tempfile.mkdtemp(prefix="zv-bench-push-")
    app = install.app(env={"TMPDIR": tmp})
    try:
        catalog = os.path.join(install.dir, "Catalogue")
        app.bridge.call("catalog_create", {"params": {"path": catalog}})
        install.script({"targets": [target("Praxis", "vdds-praxis", wantThumbnails=True)]})
        os.makedirs(app.config_dir, exist_ok=True)
        with open(os.path.join(app.config_dir, "vdds_settings.json"), "w") as f:
            json.dump({"autoSend": True, "autoSendMoment": "eachPhoto"}, f)
        pid, sid = linked_patient(app, catalog, "vdds-praxis", "3")
        inbox = os.path.join(tmp, "inbox")
        os.makedirs(inbox)
        for i in range(count):
            picture(os.path.join(inbox, "p%04d.jpg" % i), (1600, 1200), i)
        queue = os.path.join(app.config_dir, "vdds_push.sqlite")
        t0 = time.perf_counter()
        photos = app.bridge.call("ingest_import_files", {"paths": [inbox], "patientId": pid,
                                                         "sessionId": sid}, timeout=3600)
        assert len(photos) == count

        def delivered():
            rows = zelvio_client.catalog_sql(catalog, "SELECT COUNT(*) FROM photos WHERE "
                                             "pvs_sent IS NOT NULL")[0][0]
            if rows < count:
                return False
            db = sqlite3.connect(queue, timeout=10)
            try:
                return db.execute("SELECT COUNT(*) FROM pending").fetchone()[0] == 0
            finally:
                db.close()
        deadline = time.time() + 3600
        while not delivered():
            assert time.time() < deadline, "photos not delivered"
            time.sleep(0.05)
        return len(install.runs("push")), time.perf_counter() - t0
    finally:
        app.stop()
        install.remove()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(a.exe)
    import vdds_stand_in
    vdds_stand_in.EXE = zelvio_client.EXE
    smoke = a.smoke or os.environ.get("ZELVIO_BENCH_SMOKE") == "1"
    rounds = 1 if smoke else a.rounds
    root = tempfile.mkdtemp(prefix="zv-bench-vdds-")
    app = zelvio_client.App(root=os.path.join(root, "app"), exe=zelvio_client.EXE)
    try:
        catalog = os.path.join(root, "Catalogue")
        app.bridge.call("catalog_create", {"params": {"path": catalog}})
        bench_media(app, catalog, 10 if smoke else 300, rounds)
        bench_export(app, catalog, 2 if smoke else 20, (600, 400) if smoke else (6000, 4000),
                     rounds)
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    bench_import(5 if smoke else 200, rounds)


if __name__ == "__main__":
    main()
