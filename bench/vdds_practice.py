#!/usr/bin/python3
"""The practice-software road of the application, through the real program and loopback:
- GET /vdds/media for one patient of 300 photos with thumbnails, once from cached thumbnails and
  once rendering every photo (no cache): seconds, beside the bridge program's 120 s limit;
- POST /vdds/export of 20 24-megapixel JPEGs beside `vips copy in.jpg out.jpg[Q=92]` on the same
  files: seconds and ratio;
- an import of 200 photos with the moment "eachPhoto" against a stand-in bridge program: bridge
  program runs and total seconds until the queue is empty.

vdds_practice.py --exe PATH [--smoke]   (--smoke: 10 photos, 2 exports of 600 x 400, 5 imports)"""
import argparse
import json
import os
import shutil
import sqlite3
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


def linked_patient(app, catalog, system, number):
    pid = app.bridge.call("patient_create", {"params": {"nom": "Banc", "prenom": "B"}})
    zelvio_client.catalog_sql(catalog, "UPDATE patients SET external_system = ?, external_id = ? "
                              "WHERE id = ?", (system, number, pid))
    sid = app.bridge.call("session_create", {"params": {"patientId": pid, "title": "Banc"}})
    return pid, sid


def bench_media(app, catalog, count):
    pid, sid = linked_patient(app, catalog, "vdds", "1")
    cache = os.path.join(app.env["XDG_CACHE_HOME"], "fr.zelvio.desktop", "thumbnails")
    os.makedirs(cache, exist_ok=True)
    base = os.path.join(catalog, "media/patients/%s/sessions/%s/proxy" % (pid, sid))
    for i in range(count):
        pho = "media-%04d" % i
        zelvio_client.put_photo(catalog, pid, sid, pho, cached_thumbnail_path=pho + ".jpg")
        picture(os.path.join(base, pho + ".jpg"), (2048, 1365), i)
        picture(os.path.join(cache, pho + ".jpg"), (320, 213), i)
    info = read_bridge_info(app)
    results = {}
    for label in ("cached", "uncached"):
        if label == "uncached":
            zelvio_client.catalog_sql(catalog, "UPDATE photos SET cached_thumbnail_path = NULL")
        folder = tempfile.mkdtemp(prefix="zv-bench-thumbs-")
        t0 = time.perf_counter()
        status, _, data = request(info, "GET", "/vdds/media?system=vdds&patid=1&thumbs=true&dir="
                                  + folder, timeout=600)
        results[label] = time.perf_counter() - t0
        body = json.loads(data)
        assert status == 200 and len(body["items"]) == count and not body["warnings"], data[:300]
        shutil.rmtree(folder, ignore_errors=True)
    print("media %d photos: cached thumbnails %.2f s, rendered %.2f s (bridge limit 120 s)"
          % (count, results["cached"], results["uncached"]))


def bench_export(app, catalog, count, size):
    pid, sid = linked_patient(app, catalog, "vdds", "2")
    base = os.path.join(catalog, "media/patients/%s/sessions/%s/proxy" % (pid, sid))
    sources, ids = [], []
    for i in range(count):
        pho = "export-%03d" % i
        zelvio_client.put_photo(catalog, pid, sid, pho)
        path = os.path.join(base, pho + ".jpg")
        picture(path, size, i)
        sources.append(path)
        ids.append("ZELVIO" + pho.encode().hex().upper())
    info = read_bridge_info(app)
    out = tempfile.mkdtemp(prefix="zv-bench-export-")
    t0 = time.perf_counter()
    status, _, data = request(info, "POST", "/vdds/export", {"mmoids": ids, "dir": out},
                              timeout=3600)
    ours = time.perf_counter() - t0
    body = json.loads(data)
    assert status == 200 and len(body["paths"]) == count, data[:300]
    t0 = time.perf_counter()
    for i, src in enumerate(sources):
        subprocess.run(["vips", "copy", src, os.path.join(out, "vips-%d.jpg[Q=92]" % i)],
                       check=True)
    vips = time.perf_counter() - t0
    shutil.rmtree(out, ignore_errors=True)
    print("export %d x %dx%d: %.2f s, vips copy %.2f s, ratio %.2f"
          % (count, size[0], size[1], ours, vips, ours / vips))


def bench_import(count):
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
        total = time.perf_counter() - t0
        runs = len(install.runs("push"))
        print("import %d photos with eachPhoto: %d push run(s), %.2f s until every photo was "
              "delivered" % (count, runs, total))
    finally:
        app.stop()
        install.remove()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(a.exe)
    import vdds_stand_in
    vdds_stand_in.EXE = zelvio_client.EXE
    smoke = a.smoke or os.environ.get("ZELVIO_BENCH_SMOKE") == "1"
    root = tempfile.mkdtemp(prefix="zv-bench-vdds-")
    app = zelvio_client.App(root=os.path.join(root, "app"), exe=zelvio_client.EXE)
    try:
        catalog = os.path.join(root, "Catalogue")
        app.bridge.call("catalog_create", {"params": {"path": catalog}})
        bench_media(app, catalog, 10 if smoke else 300)
        bench_export(app, catalog, 2 if smoke else 20, (600, 400) if smoke else (6000, 4000))
    finally:
        app.stop()
        shutil.rmtree(root, ignore_errors=True)
    bench_import(5 if smoke else 200)


if __name__ == "__main__":
    main()
