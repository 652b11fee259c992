"""Small DNG files written from numbers, for tests and benchmarks that need RAW input.

Debian ships no camera samples, so the files are built here: a 2x2 Bayer CFA image or a
monochrome LinearRaw image, with the DNG tags a RAW decoder reads (levels, colour matrix,
as-shot neutral, crops, orientation). EXIF capture settings are added by exiftool.
"""
import fractions
import struct
import subprocess

import numpy
import tifffile

# XYZ (D65) to linear sRGB. As a DNG ColorMatrix1 it makes the camera's channels the sRGB
# primaries, so developed values can be predicted without modelling the decoder's matrix.
SRGB_FROM_XYZ = (3.2404542, -1.5371385, -0.4985314,
                 -0.9692660, 1.8760108, 0.0415560,
                 0.0556434, -0.2040259, 1.0572252)
# A camera-like matrix with strong cross terms (grey must still come out grey).
CAMERA_LIKE = (0.6722, -0.0635, -0.0963,
               -0.4287, 1.2460, 0.2028,
               -0.0908, 0.2162, 0.5668)

BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL = 1, 2, 3, 4, 5, 10


def _rationals(values, signed=False, den=10000):
    out = []
    for v in values:
        f = fractions.Fraction(v).limit_denominator(den)
        if not signed and f < 0:
            raise ValueError("negative value for an unsigned rational")
        out += [f.numerator, f.denominator]
    return out


def _common_tags(make, model, orientation, white, black):
    tags = [
        (271, ASCII, 0, make, True),
        (272, ASCII, 0, model, True),
        (50706, BYTE, 4, (1, 4, 0, 0), True),
        (50707, BYTE, 4, (1, 1, 0, 0), True),
        (50708, ASCII, 0, make + " " + model, True),
    ]
    if orientation is not None:
        tags.append((274, SHORT, 1, orientation, True))
    if black is not None:
        tags += [(50713, SHORT, 2, (1, 1), True), (50714, LONG, 1, black, True)]
    if white is not None:
        tags.append((50717, LONG, 1, white, True))
    return tags


def _write(path, data, photometric, tags, byteorder="<"):
    tifffile.imwrite(path, data, photometric=photometric, planarconfig="contig",
                     subfiletype=0, extratags=tags, metadata=None, software=False,
                     byteorder=byteorder)


def write_cfa_dng(path, cfa, *, black=0, white=None, matrix=CAMERA_LIKE,
                  neutral=(0.5, 1.0, 0.25), crop=None, active_area=None, orientation=1,
                  make="Zelvio", model="Bench 1", byteorder="<", cfa_pattern=(0, 1, 1, 2)):
    """cfa: 2-D uint16 array in RGGB order; cfa_pattern: the CFAPattern bytes, which a damaged
    file may hold in another number. crop: ((x, y), (w, h)) in active-area coordinates;
    active_area: (top, left, bottom, right); neutral=None leaves AsShotNeutral out;
    byteorder "<" or ">"."""
    cfa = numpy.ascontiguousarray(cfa, dtype=numpy.uint16)
    tags = _common_tags(make, model, orientation, white, black) + [
        (33421, SHORT, 2, (2, 2), True),
        (33422, BYTE, len(cfa_pattern), tuple(cfa_pattern), True),
        (50710, BYTE, 3, (0, 1, 2), True),
        (50711, SHORT, 1, 1, True),
        (50721, SRATIONAL, 9, _rationals(matrix, signed=True), True),
        (50778, SHORT, 1, 21, True),
    ]
    if neutral is not None:
        tags.append((50728, RATIONAL, 3, _rationals(neutral), True))
    if crop is not None:
        (x, y), (w, h) = crop
        tags += [(50719, LONG, 2, (x, y), True), (50720, LONG, 2, (w, h), True)]
    if active_area is not None:
        tags.append((50829, LONG, 4, tuple(active_area), True))
    _write(path, cfa, 32803, tags, byteorder)


def write_mono_dng(path, image, *, black=0, white=None, orientation=1, make="Zelvio",
                   model="Mono 1"):
    """image: 2-D uint16 array, one linear sample per pixel (LinearRaw)."""
    image = numpy.ascontiguousarray(image, dtype=numpy.uint16)
    # tifffile insists on three samples for LinearRaw: write grey, then retag IFD0.
    _write(path, image, "minisblack", _common_tags(make, model, orientation, white, black))
    _set_short_tag(path, 262, 34892)


def _set_short_tag(path, tag, value):
    with open(path, "r+b") as f:
        head = f.read(8)
        end = "<" if head[:2] == b"II" else ">"
        (ifd,) = struct.unpack(end + "I", head[4:8])
        f.seek(ifd)
        (count,) = struct.unpack(end + "H", f.read(2))
        for i in range(count):
            f.seek(ifd + 2 + 12 * i)
            code, typ = struct.unpack(end + "HH", f.read(4))
            if code == tag and typ == SHORT:
                f.seek(ifd + 2 + 12 * i + 8)
                f.write(struct.pack(end + "H", value))
                return
    raise ValueError("tag %d not found" % tag)


def bayer_from_rgb(rgb):
    """Samples an (h, w, 3) array of camera values onto an RGGB mosaic."""
    h, w, _ = rgb.shape
    cfa = numpy.empty((h, w), dtype=rgb.dtype)
    cfa[0::2, 0::2] = rgb[0::2, 0::2, 0]
    cfa[0::2, 1::2] = rgb[0::2, 1::2, 1]
    cfa[1::2, 0::2] = rgb[1::2, 0::2, 1]
    cfa[1::2, 1::2] = rgb[1::2, 1::2, 2]
    return cfa


def add_exif(path, **tags):
    """Writes EXIF tags with exiftool, e.g. ExposureTime="1/250", ISO=400 (numeric values)."""
    args = ["exiftool", "-q", "-n", "-overwrite_original"]
    args += ["-EXIF:%s=%s" % (k, v) for k, v in tags.items()]
    subprocess.run(args + [path], check=True, capture_output=True)
