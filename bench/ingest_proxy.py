#!/usr/bin/python3
"""Proxy (longer side 1920, quality 75: the default proxy settings) and thumbnail (512,
quality 75, made from the proxy) of a 24-megapixel JPEG, a 45-megapixel JPEG and a 24-megapixel
DNG, per file and (but the 45-megapixel one) for a batch on all cores: wall time and peak memory
of whole processes, beside vipsthumbnail and ImageMagick's convert -thumbnail doing the same two
steps on the same files, as ratios.

ingest_proxy.py --tool PATH --raw-decoder PATH [--smoke] [--runs N] [--batch N]
The pictures are synthetic (fixed seed). ImageMagick has no RAW reader here, and vipsthumbnail
reads a DNG as a plain TIFF (the undeveloped mosaic), so for the DNG the reference is dcraw_emu
(AHD, as our decoder) followed by vipsthumbnail. --smoke: small frames, a batch of 4, one run.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"
PROXY, QUALITY, THUMB, THUMB_QUALITY = 1920, 75, 512, 75


def write_jpeg(path, width, height, seed=11):
    """Gradients, hard-edged patches and noise, as 8-bit sRGB, encoded at quality 92."""
    import numpy
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    rgb = numpy.stack([40 + 180 * x / width, 30 + 160 * y / height,
                       20 + 120 * (1 - x / width) * y / height], axis=-1)
    del x, y
    for _ in range(60):
        cx, cy = rng.integers(0, width), rng.integers(0, height)
        r = int(rng.integers(max(width // 80, 1), max(width // 10, 2)))
        rgb[max(cy - r, 0):cy + r, max(cx - r, 0):cx + r] = rng.uniform(0, 255, 3)
    rgb += rng.normal(0, 4, rgb.shape).astype(numpy.float32)
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(numpy.clip(rgb, 0, 255).astype(numpy.uint8).tobytes())
    del rgb
    subprocess.run(["convert", ppm, "-quality", "92", path], check=True)
    os.remove(ppm)


def write_dng(path, width, height):
    sys.path.insert(0, HERE)
    import raw_decode
    raw_decode.write_scene(path, width, height)


def measure(argv, work, env=None):
    """(wall seconds, peak resident KiB of the largest process of the run)."""
    report = os.path.join(work, "rss.txt")
    start = time.perf_counter()
    done = subprocess.run([GNU_TIME, "-f", "%M", "-o", report] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(argv[:3]), done.returncode,
                                                 done.stderr.decode(errors="replace")))
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def step_scripts(work, tool, raw_input):
    """One shell script per program: `script INPUT OUTPREFIX` makes OUTPREFIX.jpg and
    OUTPREFIX_t.jpg (our tool writes into the folder OUTPREFIX)."""
    # ">": shrink only, as our proxies and thumbnails are never enlarged.
    vips = ('vipsthumbnail "$IN" --size "%dx%d>" -o "$2.jpg[Q=%d]" && '
            'vipsthumbnail "$2.jpg" --size "%dx%d>" -o "$2_t.jpg[Q=%d]"'
            % (PROXY, PROXY, QUALITY, THUMB, THUMB, THUMB_QUALITY))
    scripts = {
        "zelvio": 'mkdir -p "$2" && exec %s --out "$2" --size %d --quality %d --thumb %d '
                  '--thumb-quality %d "$1"' % (tool, PROXY, QUALITY, THUMB, THUMB_QUALITY),
        "vipsthumbnail": 'IN="$1"; ' + vips,
        "convert -thumbnail": 'convert "$1" -thumbnail "%dx%d>" -quality %d "$2.jpg" && '
                              'convert "$2.jpg" -thumbnail "%dx%d>" -quality %d "$2_t.jpg"'
                              % (PROXY, PROXY, QUALITY, THUMB, THUMB, THUMB_QUALITY),
        "dcraw_emu + vipsthumbnail": 'IN="$2.tiff"; dcraw_emu -q 3 -w -T -Z "$IN" "$1" && '
                                     + vips + ' && rm -f "$IN"',
    }
    names = ["zelvio", "dcraw_emu + vipsthumbnail"] if raw_input else \
        ["zelvio", "vipsthumbnail", "convert -thumbnail"]
    paths = {}
    for name in names:
        p = os.path.join(work, name.split()[0] + ".sh")
        with open(p, "w") as f:
            f.write("#!/bin/sh\nset -e\n" + scripts[name] + "\n")
        paths[name] = p
    return paths


def table(title, rows):
    print(title)
    print("  %-28s %9s %10s %14s %16s" % ("program", "time_s", "peak_MiB", "ours/it time",
                                          "ours/it memory"))
    ours_t, ours_m = rows[0][1], rows[0][2]
    for name, t, m in rows:
        print("  %-28s %9.3f %10.1f %14.2f %16.2f" % (name, t, m / 1024, ours_t / t, ours_m / m))


def bench_file(label, src, args, work, env, batch=True):
    raw_input = src.endswith(".dng")
    scripts = step_scripts(work, args.tool, raw_input)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    nproc = os.cpu_count() or 1

    per_file = {}
    prefix = {name: os.path.join(out, name.split()[0]) for name in scripts}
    for _ in range(args.runs):  # interleaved, so that a busy moment hits every program alike
        for name, script in scripts.items():
            per_file.setdefault(name, []).append(measure(["sh", script, src, prefix[name]], work,
                                                         env))

    def summary(samples):
        return statistics.median(t for t, _ in samples), max(m for _, m in samples)

    sizes = []
    for name in scripts:
        made = [os.path.join(prefix[name], "0.jpg"), os.path.join(prefix[name], "0_thumb.jpg")] \
            if name == "zelvio" else [prefix[name] + ".jpg", prefix[name] + "_t.jpg"]
        dims = subprocess.run(["identify", "-format", "%wx%h ", *made], capture_output=True,
                              text=True, check=True).stdout.split()
        sizes.append("%s %s" % (name, " + ".join(dims)))

    print(label)
    print("outputs (proxy + thumbnail): " + "; ".join(sizes))
    table("per file (median of %d)" % args.runs,
          [(n,) + summary(s) for n, s in per_file.items()])
    if not raw_input:
        print("  targets beside vipsthumbnail: time at most 0.60, memory at most 1.00")
    if not batch:
        shutil.rmtree(out, ignore_errors=True)
        return

    # The batch: links to the one file under distinct names.
    batch_dir = os.path.join(work, "batch")
    os.makedirs(batch_dir, exist_ok=True)
    ext = os.path.splitext(src)[1]
    files = []
    for i in range(args.batch):
        f = os.path.join(batch_dir, "f%03d%s" % (i, ext))
        if not os.path.exists(f):
            os.link(src, f)
        files.append(f)
    pairs = os.path.join(work, "pairs.txt")
    with open(pairs, "w") as f:
        for i, name in enumerate(files):
            f.write("%s %s\n" % (name, os.path.join(out, "b%03d" % i)))
    batch = {}
    in_process = []
    for _ in range(max(1, args.runs // 2)):
        for name, script in scripts.items():
            batch.setdefault(name, []).append(measure(
                ["sh", "-c", 'xargs -P %d -n 2 sh "%s" < "%s"' % (nproc, script, pairs)],
                work, env))
        in_process.append(measure([args.tool, "--out", out, "--threads", "0", "--size", str(PROXY),
                                   "--quality", str(QUALITY), "--thumb", str(THUMB),
                                   "--thumb-quality", str(THUMB_QUALITY)] + files, work, env))

    table("batch of %d, %d processes at a time (peak: the largest process)" % (args.batch, nproc),
          [(n,) + summary(s) for n, s in batch.items()])
    t, m = summary(in_process)
    print("  batch of %d in one zelvio process on %d threads: %.3f s, peak %.1f MiB (whole "
          "process); time ours/%s %.2f" % (args.batch, nproc, t, m / 1024, list(batch)[1],
                                          t / summary(batch[list(batch)[1]])[0]))
    shutil.rmtree(batch_dir, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--raw-decoder", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--batch", type=int)
    args = ap.parse_args()
    width, height = (1200, 800) if args.smoke else (6000, 4000)
    args.runs = args.runs or (1 if args.smoke else 5)
    args.batch = args.batch or (4 if args.smoke else 50)
    for prog in ("vipsthumbnail", "convert", "dcraw_emu"):
        if not shutil.which(prog):
            raise SystemExit("%s is missing: run scripts/deps.sh" % prog)
    env = dict(os.environ, ZELVIO_RAW_DECODER_EXE=os.path.abspath(args.raw_decoder))

    work = tempfile.mkdtemp(prefix="zelvio-bench-proxy-")
    try:
        jpg, dng = os.path.join(work, "bench.jpg"), os.path.join(work, "bench.dng")
        big = os.path.join(work, "bench45.jpg")
        big_w, big_h = (1600, 1066) if args.smoke else (8256, 5504)
        # In children, so that this process stays small while the others run.
        for what, path, w, h in (("--write-jpeg", jpg, width, height),
                                 ("--write-jpeg", big, big_w, big_h),
                                 ("--write-dng", dng, width, height)):
            subprocess.run([sys.executable, __file__, what, path, str(w), str(h)], check=True)
        mp = width * height / 1e6
        for path, w, h, batch in ((jpg, width, height, True), (big, big_w, big_h, False)):
            bench_file("ingest_proxy: %dx%d JPEG (%.1f MP, %.1f MB); proxy %d q%d, thumbnail %d "
                       "q%d from it" % (w, h, w * h / 1e6, os.path.getsize(path) / 1e6, PROXY,
                                        QUALITY, THUMB, THUMB_QUALITY), path, args, work, env,
                       batch)
            os.remove(path)
        bench_file("ingest_proxy: %dx%d DNG (%.1f MP, %.1f MB) through the RAW decoder program"
                   % (width, height, mp, os.path.getsize(dng) / 1e6), dng, args, work, env)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-jpeg"]:
        write_jpeg(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--write-dng"]:
        write_dng(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
