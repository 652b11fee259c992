"""Compares a raw RGBA turn with Pillow's bicubic rotate(expand=True) of the same source.

Arguments: source.raw width height turned.raw width height degrees (clockwise). Pillow's expanded
canvas may be a pixel larger than ours; its turn is then made again on our canvas, with the matrix
rotate() builds, so that both centres coincide. Prints one JSON object: Pillow's canvas size, and
over the pixels that both keep fully inside the picture (Pillow's alpha 255 within 3 pixels all
round), their count, the largest difference and the PSNR."""
import json
import math
import sys

import numpy
from PIL import Image


def load(path, w, h):
    return numpy.fromfile(path, dtype=numpy.uint8).reshape(int(h), int(w), 4)


src = load(sys.argv[1], sys.argv[2], sys.argv[3])
ours = load(sys.argv[4], sys.argv[5], sys.argv[6])
degrees = float(sys.argv[7])
image = Image.fromarray(src, "RGBA")
expanded = image.rotate(-degrees, Image.BICUBIC, expand=True)
out = {"width": expanded.width, "height": expanded.height}
theirs = numpy.asarray(expanded)
if theirs.shape != ours.shape:
    # rotate()'s own matrix (angle anticlockwise), centred on our canvas.
    a = -math.radians(-degrees % 360.0)
    m = [round(math.cos(a), 15), round(math.sin(a), 15), 0.0,
         round(-math.sin(a), 15), round(math.cos(a), 15), 0.0]
    cx, cy = image.width / 2.0, image.height / 2.0
    nw, nh = ours.shape[1], ours.shape[0]
    ox, oy = -(nw - image.width) / 2.0 - cx, -(nh - image.height) / 2.0 - cy
    m[2] = m[0] * ox + m[1] * oy + cx
    m[5] = m[3] * ox + m[4] * oy + cy
    theirs = numpy.asarray(image.transform((nw, nh), Image.AFFINE, m, Image.BICUBIC))
if theirs.shape == ours.shape:
    solid = theirs[:, :, 3] == 255
    inner = solid.copy()
    for dy in range(-3, 4):
        for dx in range(-3, 4):
            inner &= numpy.roll(numpy.roll(solid, dy, 0), dx, 1)
    a = ours[inner][:, :3].astype(numpy.float64)
    b = theirs[inner][:, :3].astype(numpy.float64)
    mse = float(((a - b) ** 2).mean()) if a.size else 0.0
    out.update(count=int(inner.sum()), max_diff=int(abs(a - b).max()) if a.size else 0,
               psnr=99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse))
print(json.dumps(out))
