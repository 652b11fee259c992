#!/usr/bin/python3
"""Generates tone_tables.cpp, the 39 measured tone curves (17 exposure, 11 contrast, 11
brightness), each 65 outputs at the inputs 0, 4, ..., 252, 255.

Only some values of the curves are known: every curve starts at 0; the key-0 curves are the
identity; the positive exposure curves and all contrast and brightness curves end at 1, the
negative exposure curves at known values; and the rows below give a few curves at the inputs
32, 64, 128, 192. Everything else is filled in smoothly and monotonically:

1. for a key without a known row, each input column is interpolated across the keys of its
   family with a monotone cubic (Fritsch-Carlson) through the known rows, so the curves keep
   their order (rise with the key, or for contrast fall in the shadows and rise in the
   highlights);
2. each curve is then a monotone cubic over the input through (0, 0), its four row values and
   its end value, sampled at the 65 inputs and stored to four decimals.

The contrast curves get two more points, at the inputs 96 and 160, placed symmetrically around
the curve's value at 128 so that their mean slope between those inputs is the measured one
(0.83 at key -50, 1.0 at 0, 1.52 at 50, interpolated for the keys between).

Usage: gen_tone_tables.py OUT.cpp        writes the file
       gen_tone_tables.py --check OUT.cpp fails when the file differs from what it would write
"""
import sys

INPUTS = [4 * k for k in range(64)] + [255]
ROW_INPUTS = [32, 64, 128, 192]

EXPOSURE_KEYS = [-4 + 0.5 * i for i in range(17)]
TEN_KEYS = [-50 + 10 * i for i in range(11)]

EXPOSURE_ROWS = {
    -4: [0.0271, 0.0542, 0.1072, 0.1610],
    -2: [0.0584, 0.1162, 0.2321, 0.3485],
    -1: [0.0854, 0.1706, 0.3418, 0.5124],
    -0.5: [0.1035, 0.2071, 0.4142, 0.6211],
    0.5: [0.1522, 0.3044, 0.6091, 0.8620],
    1: [0.1843, 0.3685, 0.7326, 0.9211],
    2: [0.2709, 0.5422, 0.8886, 0.9702],
    4: [0.5859, 0.8945, 0.9769, 0.9935],
}
EXPOSURE_ENDS_NEGATIVE = [0.2142, 0.2596, 0.3153, 0.3819, 0.4627, 0.5611, 0.6804, 0.8250]
CONTRAST_ROWS = {-50: [0.1526, 0.2775, 0.4463, 0.6995], 50: [0.0451, 0.1717, 0.6691, 0.9134]}
BRIGHTNESS_ROWS = {-50: [0.0397, 0.0878, 0.2244, 0.4667], 50: [0.3333, 0.5389, 0.7784, 0.9137]}
CONTRAST_MID_SLOPE = {-50: 0.83, 0: 1.0, 50: 1.52}


def monotone_cubic(xs, ys):
    """Fritsch-Carlson monotone cubic Hermite interpolant through (xs, ys)."""
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    d = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])
    for i in range(n - 1):  # keep the end tangents within the monotone region
        if d[i] == 0:
            m[i] = m[i + 1] = 0.0
    if n > 2:
        for i in (0, n - 1):
            j = 0 if i == 0 else n - 2
            if m[i] * d[j] < 0:
                m[i] = 0.0
            elif abs(m[i]) > 3 * abs(d[j]):
                m[i] = 3 * d[j]

    def f(x):
        if x <= xs[0]:
            return ys[0]
        if x >= xs[-1]:
            return ys[-1]
        i = max(j for j in range(n - 1) if xs[j] <= x)
        t = (x - xs[i]) / h[i]
        h00 = (1 + 2 * t) * (1 - t) ** 2
        h10 = t * (1 - t) ** 2
        h01 = t * t * (3 - 2 * t)
        h11 = t * t * (t - 1)
        return h00 * ys[i] + h10 * h[i] * m[i] + h01 * ys[i + 1] + h11 * h[i] * m[i + 1]

    return f


def identity_row():
    return [x / 255 for x in ROW_INPUTS]


def fill_rows(keys, rows):
    """Rows for every key: known ones as given, others interpolated across keys per column."""
    known = sorted(rows)
    out = {}
    for key in keys:
        if key in rows:
            out[key] = rows[key]
            continue
        out[key] = [monotone_cubic(known, [rows[k][c] for k in known])(key)
                    for c in range(len(ROW_INPUTS))]
    return out


def curve(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    f = monotone_cubic(xs, ys)
    return [round(min(max(f(x), 0.0), 1.0), 4) for x in INPUTS]


def identity_curve():
    return [round(x / 255, 4) for x in INPUTS]


def exposure_tables():
    rows = dict(EXPOSURE_ROWS)
    rows[0] = identity_row()
    rows = fill_rows(EXPOSURE_KEYS, rows)
    tables = []
    for i, key in enumerate(EXPOSURE_KEYS):
        if key == 0:
            tables.append((key, identity_curve()))
            continue
        end = EXPOSURE_ENDS_NEGATIVE[i] if key < 0 else 1.0
        tables.append((key, curve([(0, 0.0)] + list(zip(ROW_INPUTS, rows[key])) + [(255, end)])))
    return tables


def contrast_tables():
    rows = dict(CONTRAST_ROWS)
    rows[0] = identity_row()
    rows = fill_rows(TEN_KEYS, rows)
    known = sorted(CONTRAST_MID_SLOPE)
    slope = monotone_cubic(known, [CONTRAST_MID_SLOPE[k] for k in known])
    tables = []
    for key in TEN_KEYS:
        if key == 0:
            tables.append((key, identity_curve()))
            continue
        r = rows[key]
        half_rise = slope(key) * (64 / 255) / 2
        pts = [(0, 0.0), (32, r[0]), (64, r[1]), (96, r[2] - half_rise), (128, r[2]),
               (160, r[2] + half_rise), (192, r[3]), (255, 1.0)]
        tables.append((key, curve(pts)))
    return tables


def brightness_tables():
    rows = dict(BRIGHTNESS_ROWS)
    rows[0] = identity_row()
    rows = fill_rows(TEN_KEYS, rows)
    tables = []
    for key in TEN_KEYS:
        if key == 0:
            tables.append((key, identity_curve()))
            continue
        pts = [(0, 0.0)] + list(zip(ROW_INPUTS, rows[key])) + [(255, 1.0)]
        tables.append((key, curve(pts)))
    return tables


def check_shape(name, tables, rising_with_key):
    for key, values in tables:
        assert values[0] == 0.0, (name, key)
        assert all(b >= a for a, b in zip(values, values[1:])), (name, key, "not rising")
    if rising_with_key:
        for (ka, a), (kb, b) in zip(tables, tables[1:]):
            assert all(vb >= va for va, vb in zip(a, b)), (name, ka, kb, "keys out of order")


def check_contrast_order(tables):
    """Steeper with the key: darker in the shadows, brighter in the highlights."""
    for (ka, a), (kb, b) in zip(tables, tables[1:]):
        for i, x in enumerate(INPUTS):
            if x <= 64:
                assert b[i] <= a[i], ("contrast", ka, kb, x, "shadows not darker")
            elif x >= 192:
                assert b[i] >= a[i], ("contrast", ka, kb, x, "highlights not brighter")


def number(v):
    return "%.4ff" % v


def render():
    exposure, contrast, brightness = exposure_tables(), contrast_tables(), brightness_tables()
    check_shape("exposure", exposure, True)
    check_shape("contrast", contrast, False)
    check_contrast_order(contrast)
    check_shape("brightness", brightness, True)
    lines = [
        "// Generated by gen_tone_tables.py from the measured tone values; do not edit.",
        '#include "zelvio/gpu/model/tone_luts.h"',
        "",
        "namespace zv::gpu {",
    ]
    for name, tables in (("kExposureToneTables", exposure), ("kContrastToneTables", contrast),
                         ("kBrightnessToneTables", brightness)):
        lines.append("")
        lines.append("const ToneTable %s[%d] = {" % (name, len(tables)))
        for key, values in tables:
            lines.append("    {%sf," % repr(float(key)))
            lines.append("     {")
            for start in range(0, 65, 8):
                row = values[start:start + 8]
                lines.append("         " + ", ".join(number(v) for v in row) + ",")
            lines.append("     }},")
        lines.append("};")
    lines.append("")
    lines.append("}  // namespace zv::gpu")
    return "\n".join(lines) + "\n"


def main(argv):
    check = argv[1:2] == ["--check"]
    path = argv[2] if check else argv[1]
    text = render()
    if check:
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("%s differs from what gen_tone_tables.py generates" % path)
        return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
