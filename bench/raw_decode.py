#!/usr/bin/python3
"""Whole-process time and peak memory of decoding a 24-megapixel DNG to a pixel blob, beside
dcraw_emu and dcraw on the same file with the same demosaic (AHD, -q 3), as ratios.

raw_decode.py --exe PATH [--smoke] [--runs N] [--keep FILE]
The DNG is synthetic (fixed seed): gradients, hard-edged patches, some past white, and noise,
as 14-bit Bayer data with a black level. --smoke uses a small frame and one run.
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

BLACK, WHITE = 512, 16383
NEUTRAL = (0.5, 1.0, 0.7)
GNU_TIME = "/usr/bin/time"


def write_scene(path, width, height, seed=7):
    import numpy
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import dng_fixtures
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    x /= width
    y /= height
    rgb = numpy.stack([0.15 + 0.6 * x, 0.2 + 0.5 * y, 0.1 + 0.4 * (1 - x) * y], axis=-1)
    del x, y
    for _ in range(40):
        cx, cy = rng.integers(0, width), rng.integers(0, height)
        r = int(rng.integers(max(width // 60, 1), max(width // 12, 2)))
        rgb[max(cy - r, 0):cy + r, max(cx - r, 0):cx + r] = rng.uniform(0.02, 1.3, 3)
    rgb += rng.normal(0, 0.01, rgb.shape).astype(numpy.float32)
    rgb *= numpy.float32(NEUTRAL)  # what the sensor sees before white balance
    raw = numpy.clip(BLACK + rgb * (WHITE - BLACK), 0, 65535).astype(numpy.uint16)
    dng_fixtures.write_cfa_dng(path, dng_fixtures.bayer_from_rgb(raw), black=BLACK, white=WHITE,
                               neutral=NEUTRAL, model="Bench %dx%d" % (width, height))


def measure(argv, work, stdout_path=None):
    """Runs one process; returns (wall seconds, peak resident KiB of that process alone).

    GNU time is the parent that reads the peak: a child forked from this interpreter would
    carry the interpreter's own high-water mark into its figure."""
    report = os.path.join(work, "rss.txt")
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        done = subprocess.run([GNU_TIME, "-f", "%M", "-o", report] + argv, stdout=out,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
    finally:
        if stdout_path:
            out.close()
    if done.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (argv[0], done.returncode,
                                                 done.stderr.decode(errors="replace")))
    with open(report) as f:
        return wall, int(f.read().split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int)
    ap.add_argument("--keep", help="write the DNG here and keep it")
    args = ap.parse_args()
    width, height = (1200, 800) if args.smoke else (6000, 4000)
    runs = args.runs or (1 if args.smoke else 5)

    work = tempfile.mkdtemp(prefix="zelvio-bench-raw-")
    try:
        dng = args.keep or os.path.join(work, "bench.dng")
        # In a child, so that this process stays small while the others run.
        subprocess.run([sys.executable, __file__, "--write-scene", dng, str(width), str(height)],
                       check=True)
        blob = os.path.join(work, "out.bin")
        tools = [("zelvio-raw-decoder",
                  [args.exe, "decode", "--input", dng, "--output", blob], None)]
        if shutil.which("dcraw_emu"):
            tools.append(("dcraw_emu", ["dcraw_emu", "-q", "3", "-w", "-Z",
                                        os.path.join(work, "emu.ppm"), dng], None))
        if shutil.which("dcraw"):
            tools.append(("dcraw", ["dcraw", "-q", "3", "-w", "-c", dng],
                          os.path.join(work, "dcraw.ppm")))

        results = {}
        for _ in range(runs):  # interleaved, so that a busy moment hits every tool alike
            for name, argv, stdout_path in tools:
                results.setdefault(name, []).append(measure(argv, work, stdout_path))
        expected = 16 + width * height * 3
        if os.path.getsize(blob) != expected:
            raise SystemExit("blob is %d bytes, expected %d" % (os.path.getsize(blob), expected))

        ours_t = statistics.median(t for t, _ in results["zelvio-raw-decoder"])
        ours_m = max(m for _, m in results["zelvio-raw-decoder"])
        print("raw_decode: %dx%d DNG (%.1f MP, %.0f MB), AHD, median of %d run(s)" % (
            width, height, width * height / 1e6, os.path.getsize(dng) / 1e6, runs))
        print("%-20s %9s %10s %14s %14s" % ("program", "time_s", "peak_MiB", "ours/it time",
                                           "ours/it memory"))
        for name, _, _ in tools:
            t = statistics.median(x for x, _ in results[name])
            m = max(x for _, x in results[name])
            print("%-20s %9.3f %10.1f %14.2f %14.2f" % (name, t, m / 1024, ours_t / t, ours_m / m))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-scene"]:
        write_scene(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
