"""The RAW decoder program on DNG files made here, checked against dcraw and exiftool."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy
import tifffile

import dng_fixtures as dng

EXE = os.environ.get("ZELVIO_RAW_DECODER_EXE", "")
F32 = numpy.float32

# Grey levels (fractions of white) and the bytes the encoding gives them.
RAMP = [(0.0, 0), (0.0028, 9), (0.18, 117), (0.5, 187), (0.99, 253), (1.0, 254)]
BAND = 24  # band width; the middle third is away from what demosaicing blends at the edges


def run(*args):
    return subprocess.run([EXE, *args], capture_output=True, timeout=120)


def read_blob(path):
    with open(path, "rb") as f:
        data = f.read()
    w, h = struct.unpack("<II", data[8:16])
    return data[:8], w, h, len(data), numpy.frombuffer(data[16:], numpy.uint8).reshape(h, w, 3)


def encode(v):
    """The byte of one linear value, in single precision as the format defines it."""
    x = F32(min(max(v, 0.0), 1.0))
    if x <= F32(0.0031308):
        e = F32(12.92) * x
    else:
        e = F32(1.055) * numpy.power(x, F32(0.41666666)) - F32(0.055)
    return int(min(max(F32(255) * e, F32(0)), F32(255)))


def compress(rgb):
    """Highlight desaturation above white, in single precision."""
    c = [F32(max(v, 0.0)) for v in rgb]
    m = max(c)
    if m <= 1:
        return c
    t = F32(min(max(F32(1) - (m - F32(1)) / F32(3), 0), 1))
    n = min(c)
    c = [n + (v - n) * t for v in c]
    m2 = max(c)
    return [v * (m / m2) for v in c] if m2 > F32(1e-6) else [m, m, m]


def dcraw_info(path):
    out = subprocess.run(["dcraw", "-i", "-v", path], capture_output=True, text=True,
                         check=True).stdout
    info = dict(re.findall(r"^([^:\n]+):\s*(.*)$", out, re.M))
    size = lambda k: tuple(int(v) for v in info[k].split(" x "))  # noqa: E731
    mul = [float(v) for v in info["Camera multipliers"].split()] if "Camera multipliers" in info \
        else None
    return {"full": size("Full size"), "image": size("Image size"), "output": size("Output size"),
            "colors": int(info["Raw colors"]), "multipliers": mul}


def exiftool_value(path, tag):
    out = subprocess.run(["exiftool", "-s3", "-n", "-" + tag, path], capture_output=True,
                         text=True, check=True).stdout.strip()
    return out


def bands(values, width, height):
    """An (h, w, 3) array of camera values: vertical bands of `values` (one RGB each)."""
    img = numpy.zeros((height, width, 3), numpy.float64)
    for i, v in enumerate(values):
        img[:, i * BAND:(i + 1) * BAND] = v
    return img


def band_middle(pixels, i):
    return pixels[8:-8, i * BAND + BAND // 3:(i + 1) * BAND - BAND // 3].reshape(-1, 3)


@unittest.skipUnless(os.path.exists(EXE), "ZELVIO_RAW_DECODER_EXE is not built")
class RawDecoderE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zelvio-raw-e2e-")
        p = lambda name: os.path.join(cls.dir, name)  # noqa: E731

        # Grey bands under a camera-like matrix and as-shot neutral (0.5, 1, 0.25): the raw
        # channels differ, yet white balance and matrix bring every band back to grey. The
        # frame has a masked border outside its active area and a default crop inside it.
        black, span = 256, 10000
        w, h = cls.ramp_size = (len(RAMP) * BAND, 40)
        full = numpy.full((h + 6, w + 12, 3), 6.0)  # masked border: must never show
        full[2:, 4:] = 0.0                          # active area from (4, 2)
        full[4:4 + h, 8:8 + w] = bands([(v * 0.5, v, v * 0.25) for v, _ in RAMP], w, h)
        cls.ramp = p("ramp.dng")
        dng.write_cfa_dng(cls.ramp, dng.bayer_from_rgb(numpy.rint(black + full * span)
                                                       .clip(0, 65535).astype(numpy.uint16)),
                          black=black, white=black + span, active_area=(2, 4, h + 6, w + 12),
                          crop=((4, 2), (w, h)), orientation=6)
        dng.add_exif(cls.ramp, ISO=400, RecommendedExposureIndex=800, ExposureTime="0.004",
                     FNumber=5.6, FocalLength=60, DateTimeOriginal="2024:05:06 10:11:12")

        # Patches after white balance (2, 1, 4); the camera's channels are the sRGB primaries.
        cls.sat_patches = [(2, 1, 0.5), (4, 2, 1), (1, 0.5, 0.25), (1.5, 1, 0.5), (0.4, 1.2, 0.4)]
        sat = bands([(r / 2, g, b / 4) for r, g, b in cls.sat_patches],
                    len(cls.sat_patches) * BAND, 32)
        cls.sat = p("sat.dng")
        dng.write_cfa_dng(cls.sat,
                          dng.bayer_from_rgb(numpy.rint(sat * span).astype(numpy.uint16)),
                          white=span, matrix=dng.SRGB_FROM_XYZ)

        # No AsShotNeutral and no WhiteLevel: neutral balance, white at 65535.
        cls.nowb = p("nowb.dng")
        dng.write_cfa_dng(cls.nowb, numpy.full((32, 48), 32768, numpy.uint16), black=None,
                          white=None, neutral=None)

        cls.mono_levels = [(0.18, 117), (0.5, 187), (1.0, 254), (1.5, 254)]
        mono = numpy.zeros((32, len(cls.mono_levels) * BAND))
        for i, (v, _) in enumerate(cls.mono_levels):
            mono[:, i * BAND:(i + 1) * BAND] = 100 + v * 4000
        cls.mono = p("mono.dng")
        dng.write_mono_dng(cls.mono, mono.astype(numpy.uint16), black=100, white=4100)

        with tifffile.TiffFile(cls.ramp) as t:
            strip, length = t.pages[0].dataoffsets[0], t.pages[0].databytecounts[0]
        with open(cls.ramp, "rb") as f:
            data = f.read()
        cls.truncated = p("truncated.dng")
        with open(cls.truncated, "wb") as f:
            f.write(data[:strip + length // 2])
        cls.text = p("notes.dng")
        with open(cls.text, "w") as f:
            f.write("not a camera file\n" * 1200)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def decode(self, src, name="out.bin"):
        out = os.path.join(self.dir, name)
        r = run("decode", "--input", src, "--output", out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        return read_blob(out)

    def test_command_line(self):
        missing = os.path.join(self.dir, "never.dng")  # status 2, not 1: nothing was read
        version = "zelvio-raw-decoder 0.6.0\n"
        cases = [
            ([], 2, ""), (["decode", "--input", missing], 2, ""), (["frobnicate"], 2, ""),
            (["--input", self.ramp], 2, ""), (["help", "nope"], 2, ""),
            (["exif", "--input"], 2, ""), (["dimensions", "-i", self.ramp], 2, ""),
            (["-V"], 0, version), (["--version"], 0, version),
        ]
        for args, code, stdout in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout.decode(), stdout)
                self.assertEqual(bool(r.stderr), code != 0)
        self.assertIn("Usage:", run().stderr.decode())  # no arguments: the help, as an error

        main_help = [run("--help"), run("help")]
        for r in main_help:
            text = r.stdout.decode()
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertIn("RAW decoder sidecar for Zelvio Desktop (LGPL-2.1)", text)
            order = [text.index(d) for d in (
                "Decode a RAW file to RGB8 sRGB pixels, written to a binary file",
                'Print `{"width": N, "height": M}` to stdout',
                "Print a JSON object with RAW-level EXIF + orientation + wb to stdout")]
            self.assertEqual(order, sorted(order))
        for r in [run("decode", "--help"), run("help", "decode")]:
            text = r.stdout.decode()
            self.assertEqual(r.returncode, 0)
            for s in ("--input INPUT", "--output OUTPUT",
                      "Path to the RAW input file (CR3, NEF, ARW, etc.)",
                      "Path where the decoded blob (header + RGB8 pixels) will be written"):
                self.assertIn(s, text)
        self.assertNotIn("--output", run("exif", "--help").stdout.decode())

    def test_grey_ramp_decodes_to_the_encoding_table(self):
        head, w, h, size, px = self.decode(self.ramp)
        self.assertEqual(head, b"ZVRD\x01\x03\x00\x00")
        self.assertEqual((w, h), self.ramp_size)  # the default crop inside the active area
        self.assertEqual(size, 16 + w * h * 3)
        self.assertLess(int(px.max()), 255)
        for i, (v, byte) in enumerate(RAMP):
            with self.subTest(level=v):
                self.assertEqual(numpy.unique(band_middle(px, i)).tolist(), [byte])

    def test_highlights_desaturate_above_white(self):
        _, w, h, _, px = self.decode(self.sat)
        stated = {0: (254, 254, 213), 1: (254, 254, 254), 2: (254, 187, 136)}
        for i, patch in enumerate(self.sat_patches):
            want = stated.get(i) or tuple(encode(v) for v in compress(patch))
            with self.subTest(patch=patch):
                got = {tuple(p) for p in band_middle(px, i).tolist()}
                self.assertEqual(got, {want})
        # Kept unclipped above white: clipped data would give (254, 254, 187) here.
        self.assertEqual(tuple(band_middle(px, 3)[0]), (254, 254, 197))

    def test_neutral_balance_and_default_white(self):
        _, w, h, _, px = self.decode(self.nowb)
        self.assertEqual((w, h), (48, 32))
        self.assertEqual(numpy.unique(px[4:-4, 4:-4]).tolist(), [encode(32768 / 65535)])

    def test_monochrome_writes_three_equal_bytes(self):
        head, w, h, size, px = self.decode(self.mono)
        self.assertEqual((head[5], size), (3, 16 + w * h * 3))
        self.assertTrue((px[..., 0] == px[..., 1]).all() and (px[..., 1] == px[..., 2]).all())
        for i, (v, byte) in enumerate(self.mono_levels):
            self.assertEqual(numpy.unique(px[:, i * BAND + 2:(i + 1) * BAND - 2, 0]).tolist(),
                             [byte], v)

    def test_four_colour_mosaic_is_refused_without_output(self):
        four = os.path.join(self.dir, "four.dng")
        cfa = numpy.full((32, 48), 3000, numpy.uint16)
        tags = dng._common_tags("Zelvio", "Four", 1, 10000, 0) + [
            (33421, dng.SHORT, 2, (2, 2), True), (33422, dng.BYTE, 4, (0, 1, 3, 2), True),
            (50710, dng.BYTE, 4, (0, 1, 2, 3), True),
            (50721, dng.SRATIONAL, 12,
             dng._rationals(dng.CAMERA_LIKE + (0.2, 0.3, 0.4), signed=True), True),
            (50778, dng.SHORT, 1, 21, True)]
        dng._write(four, cfa, 32803, tags)
        out = os.path.join(self.dir, "four.bin")
        r = run("decode", "--input", four, "--output", out)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, "Error: unsupported Intermediate "
                         "variant (only ThreeColor and Monochrome are handled)\n"))
        self.assertFalse(os.path.exists(out))

    def test_agrees_with_dcraw_and_exiftool(self):
        for src in (self.ramp, self.sat, self.nowb, self.mono):
            with self.subTest(file=os.path.basename(src)):
                info = dcraw_info(src)
                dims = run("dimensions", "--input", src)
                self.assertEqual(dims.returncode, 0)
                w, h = info["full"]
                self.assertEqual(dims.stdout, b'{"width":%d,"height":%d}\n' % (w, h))
                exif = json.loads(run("exif", "--input", src).stdout)
                self.assertEqual((exif["width"], exif["height"]), (w, h))
                self.assertEqual(exif["orientation"], int(exiftool_value(src, "Orientation")))
                # dcraw swaps the output size exactly when the orientation turns by 90 degrees.
                image, output = info["image"], info["output"]
                turned = output == image[::-1] and image[0] != image[1]
                self.assertEqual(turned, exif["orientation"] in (5, 6, 7, 8))
                if info["multipliers"]:
                    for ours, theirs in zip(exif["wb_coeffs"], info["multipliers"]):
                        self.assertAlmostEqual(ours, theirs, places=5)
                else:
                    self.assertEqual(exif["wb_coeffs"][0], 0)  # no as-shot balance in the file
        ramp, (w, h) = dcraw_info(self.ramp), self.ramp_size
        self.assertEqual((ramp["full"], ramp["image"]), ((w + 12, h + 6), (w + 8, h + 4)))
        self.assertEqual(dcraw_info(self.mono)["colors"], 1)

    def test_exif_capture_values(self):
        def exif_of(name, orientation=1, byteorder="<", **tags):
            path = os.path.join(self.dir, name)
            dng.write_cfa_dng(path, numpy.full((32, 48), 1000, numpy.uint16),
                              orientation=orientation, byteorder=byteorder)
            if tags:
                dng.add_exif(path, **tags)
            r = run("exif", "--input", path)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            got = json.loads(r.stdout)
            compact = json.dumps(got, separators=(",", ":"), ensure_ascii=False) + "\n"
            self.assertEqual(r.stdout.decode(), compact)  # one line, no blanks, keys in order
            return got

        e = json.loads(run("exif", "--input", self.ramp).stdout)
        self.assertEqual(list(e), ["width", "height", "make", "model", "orientation", "wb_coeffs",
                                   "iso", "exposure_time", "f_number", "focal_length",
                                   "date_time_original"])
        self.assertEqual((e["make"], e["model"], e["orientation"]), ("Zelvio", "Bench 1", 6))
        self.assertEqual((e["iso"], e["exposure_time"], e["f_number"], e["focal_length"],
                          e["date_time_original"]), (400, 0.004, 5.6, 60, "2024:05:06 10:11:12"))
        cases = [
            ("iso_rei.dng", dict(RecommendedExposureIndex=800), {"iso": 800}),
            ("iso_speed.dng", dict(ISOSpeed=200, ISO=400), {"iso": 200}),
            ("rational0.dng", dict(FNumber="inf", ExposureTime="0.004"),
             {"f_number": None, "exposure_time": 0.004}),
            ("none.dng", {}, {k: None for k in ("iso", "exposure_time", "f_number",
                                                 "focal_length", "date_time_original")}),
        ]
        for name, tags, want in cases:
            with self.subTest(file=name):
                got = exif_of(name, **tags)
                self.assertEqual({k: got[k] for k in want}, want)
        big = exif_of("big_endian.dng", byteorder=">", ISO=320, ExposureTime="0.5",
                      DateTimeOriginal="2023:01:02 03:04:05")
        self.assertEqual((big["iso"], big["exposure_time"], big["date_time_original"]),
                         (320, 0.5, "2023:01:02 03:04:05"))
        # A stored 0 is no orientation; LibRaw alone would read it as a 270 degree turn.
        self.assertEqual(exif_of("orient0.dng", orientation=0)["orientation"], 1)

    def test_file_errors(self):
        missing = os.path.join(self.dir, "missing.dng")
        out = os.path.join(self.dir, "err.bin")
        enoent = "No such file or directory (os error 2)"
        report = "Error: read RAW file %s\n\nCaused by:\n    %s\n" % (missing, enoent)
        for cmd in (["decode", "--input", missing, "--output", out],
                    ["dimensions", "--input", missing]):
            r = run(*cmd)
            self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", report))
        r = run("dimensions", "--input", self.dir)
        self.assertEqual(r.stderr.decode(), "Error: read RAW file %s\n\nCaused by:\n    "
                         "Is a directory (os error 21)\n" % self.dir)

        empty = os.path.join(self.dir, "empty.dng")
        open(empty, "wb").close()
        tiff = os.path.join(self.dir, "photo.tif")  # a TIFF from a camera maker, but no RAW
        tifffile.imwrite(tiff, numpy.zeros((64, 64, 3), numpy.uint8), photometric="rgb",
                         extratags=[(271, dng.ASCII, 0, "Canon", True),
                                    (272, dng.ASCII, 0, "Zorp 9000", True)])
        # A file cut before its picture's data ends exits 3, told apart from other failures.
        prefixes = [
            (["exif", "--input", missing], "Error: decode_file: ", 1),
            (["decode", "--input", self.truncated, "--output", out], "Error: raw_image decode: ", 3),
            (["dimensions", "--input", self.truncated], "Error: raw_image decode: ", 3),
            (["exif", "--input", self.truncated], "Error: decode_file: ", 3),
            (["decode", "--input", self.text, "--output", out], "Error: get_decoder: ", 1),
            (["dimensions", "--input", empty], "Error: get_decoder: ", 1),
            (["dimensions", "--input", tiff], "Error: get_decoder: ", 1),
        ]
        for args, prefix, code in prefixes:
            with self.subTest(args=args[:2] + [os.path.basename(args[2])]):
                r = run(*args)
                self.assertEqual((r.returncode, r.stdout), (code, b""))
                self.assertTrue(r.stderr.decode().startswith(prefix), r.stderr)
                self.assertNotIn(b"Caused by", r.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertIn('"Canon" "Zorp 9000"', run("decode", "--input", tiff, "--output", out)
                      .stderr.decode())  # the camera it could not handle

        nodir = os.path.join(self.dir, "no-such-dir", "x.bin")
        r = run("decode", "--input", self.ramp, "--output", nodir)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "Error: create output blob %s\n\nCaused by:\n    %s\n"
                          % (nodir, enoent)))
        r = run("decode", "--input", self.ramp, "--output", "/dev/full")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "Error: No space left on device (os error 28)\n"))

        # An existing, longer output file is replaced, not overwritten in part.
        with open(out, "wb") as f:
            f.write(b"\xff" * 100000)
        _, w, h, size, _ = self.decode(self.mono, "err.bin")
        self.assertEqual(size, 16 + w * h * 3)


if __name__ == "__main__":
    unittest.main()
