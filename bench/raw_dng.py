#!/usr/bin/python3
"""Writes a synthetic Bayer DNG for the RAW decode benchmark: raw_dng.py OUT WIDTH HEIGHT.

Smooth colour gradients, hard-edged patches and sensor-like noise, 14-bit data with a black
level, so that demosaicing does the work it does on a photograph. Fixed seed: same file each run.
"""
import os
import sys

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import dng_fixtures  # noqa: E402


def scene(width, height, seed=7):
    rng = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float32)
    x /= width
    y /= height
    rgb = numpy.stack([0.15 + 0.6 * x, 0.2 + 0.5 * y, 0.1 + 0.4 * (1 - x) * y], axis=-1)
    for _ in range(40):  # patches with hard edges, some past white
        cx, cy = rng.integers(0, width), rng.integers(0, height)
        r = int(rng.integers(width // 60, width // 12))
        rgb[max(cy - r, 0):cy + r, max(cx - r, 0):cx + r] = rng.uniform(0.02, 1.3, 3)
    rgb += rng.normal(0, 0.01, rgb.shape).astype(numpy.float32)
    black, white = 512, 16383
    camera = rgb * numpy.float32([0.5, 1.0, 0.7])  # as a sensor sees daylight before balance
    return numpy.clip(black + camera * (white - black), 0, 65535).astype(numpy.uint16), black, white


def main():
    out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    values, black, white = scene(width, height)
    dng_fixtures.write_cfa_dng(out, dng_fixtures.bayer_from_rgb(values), black=black,
                               white=white, neutral=(0.5, 1.0, 0.7), model="Bench %dx%d" % (width, height))


if __name__ == "__main__":
    main()
