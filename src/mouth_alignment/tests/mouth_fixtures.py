"""Test pictures for the mouth alignment, drawn with Pillow, and reference warps with OpenCV.

  mouth_fixtures.py draw OUT.png SPEC.json   shapes on a grey background; SPEC: {"size": [w, h],
      "shapes": [{"kind": "ellipse" | "rect", "center": [x, y], "size": [w, h], "angle": deg,
      "colour": [r, g, b]}, ...], "blur": radius (optional)}; an unrotated "rect" covers exactly size[0] x size[1] pixels
      from its top-left corner center - size / 2.
  mouth_fixtures.py warp IN.png OUT.png W H a b c d e f   cv2.warpAffine with the forward matrix
      [[a, b, c], [d, e, f]], bilinear, transparent outside.
"""
import json
import math
import sys

from PIL import Image, ImageDraw


def polygon(shape):
    cx, cy = shape["center"]
    w, h = shape["size"]
    t = math.radians(shape.get("angle", 0))
    if shape["kind"] == "ellipse":
        pts = [(w / 2 * math.cos(2 * math.pi * k / 360), h / 2 * math.sin(2 * math.pi * k / 360))
               for k in range(360)]
    else:
        pts = [(-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)]
    return [(cx + x * math.cos(t) - y * math.sin(t), cy + x * math.sin(t) + y * math.cos(t))
            for x, y in pts]


def draw(out, spec):
    img = Image.new("RGB", tuple(spec["size"]), (120, 120, 120))
    d = ImageDraw.Draw(img)
    for s in spec["shapes"]:
        colour = tuple(s["colour"])
        if s["kind"] == "rect" and not s.get("angle"):
            x0 = round(s["center"][0] - s["size"][0] / 2)
            y0 = round(s["center"][1] - s["size"][1] / 2)
            d.rectangle([x0, y0, x0 + s["size"][0] - 1, y0 + s["size"][1] - 1], fill=colour)
        else:
            d.polygon(polygon(s), fill=colour)
    if spec.get("blur"):
        from PIL import ImageFilter
        img = img.filter(ImageFilter.GaussianBlur(spec["blur"]))
    img.save(out)


def warp(src, out, w, h, m):
    import cv2
    import numpy
    img = cv2.imread(src, cv2.IMREAD_UNCHANGED)
    if img.shape[2] == 3:
        img = cv2.cvtColor(img, cv2.COLOR_BGR2BGRA)
    res = cv2.warpAffine(img, numpy.array(m, dtype=numpy.float64).reshape(2, 3), (w, h),
                         flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                         borderValue=(0, 0, 0, 0))
    cv2.imwrite(out, res)


if __name__ == "__main__":
    if sys.argv[1] == "draw":
        with open(sys.argv[3], encoding="utf-8") as f:
            draw(sys.argv[2], json.load(f))
    else:
        warp(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
             [float(v) for v in sys.argv[6:12]])
