"""OpenCV's ECC registration of two 240 x 160 float32 frames (raw files, row-major), affine,
from the identity, at most 120 iterations or a change below 1e-5. Prints a b tx c d ty."""
import sys

import cv2
import numpy

ref = numpy.fromfile(sys.argv[1], dtype=numpy.float32).reshape(160, 240)
tgt = numpy.fromfile(sys.argv[2], dtype=numpy.float32).reshape(160, 240)
warp = numpy.eye(2, 3, dtype=numpy.float32)
criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 120, 1e-5)
_, warp = cv2.findTransformECC(ref, tgt, warp, cv2.MOTION_AFFINE, criteria, None, 1)
print(" ".join("%.9g" % v for v in warp.ravel()))
