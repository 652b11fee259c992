#!/usr/bin/python3
"""Geometry and proxy upkeep through the real program's bridge.

- thumbnail_queue: thumbnails per second through the thumbnail queue for a session of 500 photos
  whose proxies are 2048 px JPEGs, queued with generate_session_thumbnails_progressive and timed
  until the last "thumbnail-generated", with the thumbnail cache cold (cleared) and warm (every
  keyed entry present); beside vipsthumbnail -s 400 on the same files on all cores, as a ratio.
  The GPU is the machine's Vulkan device (Mesa's software device where there is no GPU).
- colour_listing: catalog_list_color_unmanaged_proxies over 2,000 photos, cold (the first
  listing of the process, which opens every proxy and original) and warm (the next listings,
  which skip the photos found managed). One photo in ten has a proxy without profile under an
  original marked Adobe RGB, and is listed every time.

geometry_bridge.py --exe PATH [--smoke]    (--smoke: 8 photos of 512 px; 40 photos)
"""
import argparse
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
import zelvio_client  # noqa: E402


class BenchCatalog:
    """A program with a new catalogue, one patient and one session."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.app = zelvio_client.App(root=os.path.join(self.work, "app"))
        self.bridge = self.app.bridge
        self.catalog = os.path.join(self.work, "Catalogue")
        self.bridge.call("catalog_create", {"params": {"path": self.catalog}})
        pid = self.bridge.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        self.sid = self.bridge.call("session_create", {"params": {"patientId": pid,
                                                                  "title": "Banc"}})

    def insert_photos(self, rows):
        """(id, proxy, raw or None, width, height), newest first."""
        db = sqlite3.connect(os.path.join(self.catalog, "catalog.db"), timeout=10)
        with db:
            db.executemany(
                "INSERT INTO photos (id, session_id, proxy_path, raw_path, width, height, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now', ?))",
                [(i, self.sid, proxy, raw, w, h, "-%d seconds" % n)
                 for n, (i, proxy, raw, w, h) in enumerate(rows)])
        db.close()

    def close(self):
        self.app.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def write_proxies(folder, count, side):
    """`count` distinct 4:3 JPEGs (a gradient, a moving block), quality 90."""
    import numpy
    h = side * 3 // 4
    y, x = numpy.mgrid[0:h, 0:side]
    base = numpy.stack([40 + 180 * x / side, 30 + 160 * y / h, 90 + 0 * x], axis=-1)
    paths = []
    for i in range(count):
        rgb = base.copy()
        cx = (i * 37) % (side - side // 8)
        rgb[h // 4:h // 2, cx:cx + side // 8] = (250, 240 - i % 200, 30)
        ppm = os.path.join(folder, "p%04d.ppm" % i)
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (side, h))
            f.write(rgb.astype(numpy.uint8).tobytes())
        paths.append(os.path.join(folder, "p%04d.jpg" % i))
        subprocess.run(["convert", ppm, "-quality", "90", paths[-1]], check=True)
        os.remove(ppm)
    return paths, h


def time_session(app, sid, ids):
    seen = set()
    start = time.perf_counter()
    app.bridge.call("generate_session_thumbnails_progressive", {"sessionId": sid})
    while len(seen) < len(ids):
        p = app.bridge.wait_event("thumbnail-generated", timeout=600)
        seen.add(p["photoId"])
    return time.perf_counter() - start


def thumbnail_queue(smoke):
    count, side = (8, 512) if smoke else (500, 2048)
    b = BenchCatalog("zelvio-bench-queue-")
    try:
        folder = os.path.join(b.catalog, "media", "bench")
        os.makedirs(folder)
        paths, h = write_proxies(folder, count, side)
        ids = ["q%04d" % i for i in range(count)]
        b.insert_photos([(i, os.path.relpath(p, b.catalog), None, side, h)
                         for i, p in zip(ids, paths)])
        b.bridge.call("thumbnail_cache_clear")
        # One render first: the GPU pipelines are compiled once per process.
        b.bridge.call("regenerate_photo_thumbnail", {"photoId": ids[0], "force": True})
        b.bridge.wait_event("thumbnail-generated", timeout=600)
        b.bridge.call("thumbnail_cache_clear")
        cold = time_session(b.app, b.sid, ids)
        warm = time_session(b.app, b.sid, ids)

        out = os.path.join(b.work, "vips")
        os.makedirs(out)
        start = time.perf_counter()
        subprocess.run("ls %s/*.jpg | xargs -P %d -n 16 vipsthumbnail -s 400 -o %s/%%s.jpg"
                       % (folder, os.cpu_count(), out), shell=True, check=True)
        vips = time.perf_counter() - start
        print("thumbnail_queue photos=%d side=%d cold=%.1f/s warm=%.1f/s "
              "vipsthumbnail(all cores)=%.1f/s cold/vips=%.3f warm/vips=%.3f"
              % (count, side, count / cold, count / warm, count / vips, vips / cold, vips / warm))
    finally:
        b.close()


def write_photos(catalog, count):
    """Relative (proxy, original) paths; every tenth proxy carries no profile and its original
    declares Adobe RGB."""
    from PIL import Image, ImageCms
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    rel = os.path.join("media", "bench")
    os.makedirs(os.path.join(catalog, rel, "proxy"))
    os.makedirs(os.path.join(catalog, rel, "raw"))
    pairs, adobe = [], []
    for i in range(count):
        picture = Image.new("RGB", (256, 192), (40 + i % 200, 90, 160 - i % 150))
        proxy = os.path.join(rel, "proxy", "p%05d.jpg" % i)
        raw = os.path.join(rel, "raw", "p%05d.jpg" % i)
        unmanaged = i % 10 == 0
        picture.save(os.path.join(catalog, proxy), quality=85,
                     **({} if unmanaged else {"icc_profile": srgb}))
        picture.save(os.path.join(catalog, raw), quality=85)
        if unmanaged:
            adobe.append(os.path.join(catalog, raw))
        pairs.append((proxy, raw))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-ColorSpace=Uncalibrated",
                    "-InteropIndex=R03", *adobe], check=True)
    return pairs, len(adobe)


def colour_listing(smoke):
    count = 40 if smoke else 2000
    b = BenchCatalog("zelvio-bench-colour-")
    try:
        pairs, unmanaged = write_photos(b.catalog, count)
        b.insert_photos([("c%05d" % i, proxy, raw, 256, 192)
                         for i, (proxy, raw) in enumerate(pairs)])

        def listing():
            start = time.perf_counter()
            ids = b.bridge.call("catalog_list_color_unmanaged_proxies", {}, timeout=600)
            return time.perf_counter() - start, ids

        cold, ids = listing()
        assert len(ids) == unmanaged, (len(ids), unmanaged)
        warm = [listing()[0] for _ in range(5)]
        print("colour_listing photos=%d unmanaged=%d cold=%.1f ms warm(median of 5)=%.1f ms"
              % (count, unmanaged, cold * 1000, statistics.median(warm) * 1000))
    finally:
        b.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    zelvio_client.EXE = os.path.abspath(args.exe)
    print("== thumbnail_queue")
    thumbnail_queue(args.smoke)
    print("== colour_listing")
    colour_listing(args.smoke)


if __name__ == "__main__":
    main()
