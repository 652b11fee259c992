#!/usr/bin/python3
"""The export processor on one 24-megapixel JPEG (6000 x 4000) to long edge 2048, quality 85 with
4:4:4 chroma, in one run:
- export_photo_file of an unedited photo, per stage, and as a whole process beside
  `vips resize ... --kernel lanczos3` and ImageMagick's convert -resize with the Lanczos filter,
  saving the same JPEG: wall times and ratios, peak memory;
- resize_rgba beside vips resize, the 24-MP 4:4:4 encode beside vips jpegsave, rotate_rgba_fine at
  2.5 degrees beside vips rotate: milliseconds and ratios (vips on its native format, so that it
  neither decodes nor encodes);
- an edited export (exposure and two local masks) on the software Vulkan device: per stage, peak
  memory.

export_processor.py --tool PATH [--smoke] [--runs N]
--smoke: a 600 x 400 picture, one run. The picture is synthetic (fixed seed)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ingest_proxy  # noqa: E402  (the synthetic JPEG writer and the process timer)

CONVERT = "/usr/bin/convert"  # ImageMagick itself, whatever else is first on PATH


def run_json(argv, env=None):
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (argv[:3], done.stderr.decode(errors="replace")))
    return json.loads(done.stderr.decode().strip().splitlines()[-1])


def median_process(argv, work, runs, env=None):
    walls, peaks = [], []
    for _ in range(runs):
        wall, peak = ingest_proxy.measure(argv, work, env)
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    width, height = (600, 400) if a.smoke else (6000, 4000)
    runs = 1 if a.smoke else a.runs
    edge = 2048 if not a.smoke else 300
    scale = edge / max(width, height)
    env = dict(os.environ, LP_NUM_THREADS="4")
    work = tempfile.mkdtemp(prefix="zv-export-bench-")
    try:
        src = os.path.join(work, "in.jpg")
        ingest_proxy.write_jpeg(src, width, height)
        out = os.path.join(work, "out.jpg")
        print("picture %dx%d -> long edge %d, q85 4:4:4, median of %d run(s)" % (width, height, edge, runs))

        stages = run_json([a.tool, "pipeline", src, out, "--long-edge", str(edge)], env)
        print("export_photo_file (unedited), in process: %s" % json.dumps(stages))
        ours, ours_peak = median_process([a.tool, "pipeline", src, out, "--long-edge", str(edge)], work, runs, env)
        vips, vips_peak = median_process(
            ["vips", "resize", src, out + "[Q=85,subsample-mode=off]", "%.5f" % scale, "--kernel", "lanczos3"],
            work, runs)
        im, im_peak = median_process(
            [CONVERT, src, "-filter", "Lanczos", "-resize", "%dx%d" % (edge, edge), "-sampling-factor", "1x1",
             "-quality", "85", out], work, runs)
        print("whole process: zelvio %.3f s (%d MiB), vips %.3f s (%d MiB), convert %.3f s (%d MiB); "
              "zelvio/vips %.2f, zelvio/convert %.2f"
              % (ours, ours_peak // 1024, vips, vips_peak // 1024, im, im_peak // 1024, ours / vips, ours / im))

        native = os.path.join(work, "in.v")
        subprocess.run(["vips", "copy", src, native], check=True)
        nw, nh = round(width * scale), round(height * scale)
        resize = run_json([a.tool, "resize", src, str(nw), str(nh), "--runs", str(runs)])["ms"]
        vresize, _ = median_process(["vips", "resize", native, os.path.join(work, "r.v"), "%.5f" % scale,
                                     "--kernel", "lanczos3"], work, runs)
        encode = run_json([a.tool, "encode", src, "85", "--runs", str(runs)])["ms"]
        vencode, _ = median_process(["vips", "jpegsave", native, os.path.join(work, "e.jpg"), "--Q", "85",
                                     "--subsample-mode", "off"], work, runs)
        rotate = run_json([a.tool, "rotate", src, "2.5", "--runs", str(runs)])["ms"]
        vrotate, _ = median_process(["vips", "rotate", native, os.path.join(work, "t.v"), "2.5"], work, runs)
        for name, mine, theirs in [("resize_rgba / vips resize", resize, vresize * 1000),
                                   ("encode 4:4:4 / vips jpegsave", encode, vencode * 1000),
                                   ("rotate_rgba_fine 2.5 / vips rotate", rotate, vrotate * 1000)]:
            print("%s: %.1f ms / %.1f ms = %.2f" % (name, mine, theirs, mine / theirs))

        edited_argv = [a.tool, "pipeline", src, out, "--long-edge", str(edge), "--exposure", "0.7", "--masks", "2"]
        stages = run_json(edited_argv, env)
        _, peak = median_process(edited_argv, work, 1, env)
        print("edited export (exposure, two masks, software Vulkan): %s, peak %d MiB" % (json.dumps(stages), peak // 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
