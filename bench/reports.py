#!/usr/bin/python3
"""Reports and boards through the real program's bridge.

reports.py --exe PATH [--smoke]
- an evolution report of 9 photos of 4000 x 3000 (JPEG): time, peak resident memory and size,
  against ImageMagick's `convert *.jpg -compress Zip PDFA:out.pdf` of the same files (both decode and
  deflate the pixels): the ratios;
- a 3 x 3 board of 6000 x 4000 from 24-megapixel JPEGs, call to final status, against
  ImageMagick's `montage -tile 3x3` of the same photos: the ratio;
- composition_preview of one 24-megapixel photo: the miss (render and write) and the median hit.
--smoke uses photos and boards a tenth as wide.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelvio_client  # noqa: E402


def noisy_jpeg(path, w, h):
    """A photo-like JPEG: smooth colour with grain, so that neither side compresses it to nothing."""
    base = Image.linear_gradient("L").resize((w, h))
    grain = [Image.effect_noise((w, h), 40) for _ in range(3)]
    rgb = Image.merge("RGB", [Image.blend(base, g, 0.5) for g in grain])
    rgb.save(path, quality=90)


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed_tool(args):
    """Wall time and peak resident memory (KiB) of a child, through GNU time."""
    t = time.perf_counter()
    out = subprocess.run(["/usr/bin/time", "-v"] + args, capture_output=True, text=True, check=True)
    elapsed = time.perf_counter() - t
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr).group(1))
    return elapsed, rss


def evolution(exe, root, photos):
    out = os.path.join(root, "evolution.pdf")
    with zelvio_client.App(exe=exe, root=os.path.join(root, "app-pdf")) as app:
        app.bridge.call("presentation_template_list")
        time.sleep(2)  # the program's own start-up work settles
        before = peak_rss_kib(app.proc.pid)
        config = {"title": "Suivi", "patientName": "P", "date": "01/01/2025", "outputPath": out}
        t = time.perf_counter()
        app.bridge.call("pdf_export_evolution", {"config": config, "sessions": [],
                                                 "photos": [{"path": p, "date": "d"} for p in photos]},
                        timeout=600)
        ours = time.perf_counter() - t
        ours_rss = peak_rss_kib(app.proc.pid)
    theirs_out = os.path.join(root, "convert.pdf")
    # This machine's ImageMagick policy refuses its "PDF" coder; "PDFA" writes the same deflated
    # RGB pages.
    theirs, theirs_rss = timed_tool(["convert"] + photos + ["-compress", "Zip", "PDFA:" + theirs_out])
    size, theirs_size = os.path.getsize(out), os.path.getsize(theirs_out)
    print("evolution report, 9 photos: %.2f s, peak RSS %.0f MiB (%.0f MiB before it), %.1f MiB"
          % (ours, ours_rss / 1024, before / 1024, size / 2**20))
    print("  convert -compress Zip: %.2f s, peak RSS %.0f MiB, %.1f MiB" % (theirs, theirs_rss / 1024,
                                                                            theirs_size / 2**20))
    print("  ratios (ours / convert): time %.2f, peak RSS %.2f, size %.2f"
          % (ours / theirs, ours_rss / theirs_rss, size / theirs_size))


def board_and_previews(exe, root, photo, side, board_w, board_h):
    app = zelvio_client.App(exe=exe, root=os.path.join(root, "app-board"))
    try:
        b = app.bridge
        catalog = os.path.join(root, "Catalogue")
        b.call("catalog_create", {"params": {"path": catalog}})
        pid = b.call("patient_create", {"params": {"nom": "Bench", "prenom": "B"}})
        sid = b.call("session_create", {"params": {"patientId": pid, "title": "B"}})
        rel = "media/patients/%s/sessions/%s/proxy" % (pid, sid)
        os.makedirs(os.path.join(catalog, rel), exist_ok=True)
        for i in range(10):
            shutil.copy(photo, os.path.join(catalog, rel, "b%d.jpg" % i))
            zelvio_client.catalog_sql(catalog, "INSERT INTO photos (id, session_id, proxy_path, "
                                      "original_filename) VALUES (?, ?, ?, ?)",
                                      ("b%d" % i, sid, rel + "/b%d.jpg" % i, "b%d.jpg" % i))
        board = {"outputWidth": board_w, "outputHeight": board_h, "rows": 3, "cols": 3,
                 "slots": [{"index": i, "photoId": "b%d" % i, "fit": "cover"} for i in range(9)]}
        t = time.perf_counter()
        item = b.call("composite_board_export", {"input": {"board": board, "quality": 90,
                                                           "outputFolder": os.path.join(root, "board")}})
        status = b.wait_event("export_status", timeout=900,
                              pred=lambda p: p["queueItemId"] == item and p["status"] != "processing")
        ours = time.perf_counter() - t
        assert status["status"] == "completed", status
        tile = "%dx%d+0+0" % (board_w // 3, board_h // 3)
        # Nine full 24-megapixel pictures overflow this machine's ImageMagick pixel cache (policy:
        # 1 GiB of disk): montage decodes them DCT-scaled to the tile size instead.
        theirs, _ = timed_tool(["montage", "-define", "jpeg:size=%dx%d" % (board_w // 3, board_h // 3)]
                               + [photo] * 9 + ["-tile", "3x3", "-geometry", tile,
                                                os.path.join(root, "montage.jpg")])
        print("board 3 x 3 at %dx%d of %s photos: %.2f s; montage -tile 3x3 (scaled decode): %.2f s; ratio %.2f"
              % (board_w, board_h, side, ours, theirs, ours / theirs))
        t = time.perf_counter()
        b.call("composition_preview", {"photoId": "b9"}, timeout=600)
        miss = time.perf_counter() - t
        hits = []
        for _ in range(20):
            t = time.perf_counter()
            b.call("composition_preview", {"photoId": "b9"})
            hits.append(time.perf_counter() - t)
        print("composition_preview 2048: miss %.0f ms, hit median %.2f ms"
              % (miss * 1000, statistics.median(hits) * 1000))
    finally:
        app.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    exe = os.path.abspath(args.exe)
    scale = 10 if args.smoke else 1
    root = tempfile.mkdtemp(prefix="zelvio-bench-reports-")
    try:
        report_photo = os.path.join(root, "report.jpg")
        noisy_jpeg(report_photo, 4000 // scale, 3000 // scale)
        photos = []
        for i in range(9):
            photos.append(os.path.join(root, "p%d.jpg" % i))
            shutil.copy(report_photo, photos[-1])
        evolution(exe, root, photos)
        board_photo = os.path.join(root, "board.jpg")
        noisy_jpeg(board_photo, 6000 // scale, 4000 // scale)
        board_and_previews(exe, root, board_photo, "%dx%d" % (6000 // scale, 4000 // scale),
                           6000 // scale, 4000 // scale)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
