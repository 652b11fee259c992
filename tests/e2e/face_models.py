"""Small ONNX face-detection models with the input and output contract of the application's
detector, built with python3-onnx for tests.

A model is described by a JSON list of candidates. Each candidate has a "box" [x1, y1, x2, y2]
(fractions of the input) and a "score": a number (the face probability, exactly as a 32-bit
float), or {"channel": c, "cols": [c0, c1], "rows": [r0, r1], "w": w, "b": b}: w times the mean of
input channel c over that region of the 320 x 240 input, plus b. Options: "order" ("scores" or
"boxes" first among the graph outputs), "rank" (3, or 2 for outputs without the batch dimension),
"outputs" (2, or 1 for the scores alone).

Usage: face_models.py OUT.onnx SPEC.json
"""
import json
import sys

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper

W, H = 320, 240


def build(spec):
    cands = spec["candidates"]
    n = len(cands)
    # Scores: one convolution whose kernel spans the whole input, so each output channel is a
    # weighted sum over chosen pixels of one input channel (or nothing but its bias).
    sw = numpy.zeros((2 * n, 3, H, W), dtype=numpy.float32)
    sb = numpy.zeros((2 * n,), dtype=numpy.float32)
    for i, c in enumerate(cands):
        s = c["score"]
        if isinstance(s, dict):
            (c0, c1), (r0, r1) = s["cols"], s["rows"]
            sw[2 * i + 1, s["channel"], r0:r1, c0:c1] = s["w"] / float((c1 - c0) * (r1 - r0))
            sb[2 * i + 1] = s["b"]
            sb[2 * i] = 0.0
        else:
            sb[2 * i + 1] = numpy.float32(s)
            sb[2 * i] = numpy.float32(1.0) - numpy.float32(s)
    # Boxes: constants, as the biases of a 1 x 1 convolution with zero weights whose stride
    # spans the input, so that one output pixel remains and no sum rounds the values.
    bw = numpy.zeros((4 * n, 3, 1, 1), dtype=numpy.float32)
    bb = numpy.array([v for c in cands for v in c["box"]], dtype=numpy.float32)
    rank = spec.get("rank", 3)
    score_shape = [1, n, 2] if rank == 3 else [n, 2]
    box_shape = [1, n, 4] if rank == 3 else [n, 4]
    inits = [
        numpy_helper.from_array(sw, "sw"), numpy_helper.from_array(sb, "sb"),
        numpy_helper.from_array(bw, "bw"), numpy_helper.from_array(bb, "bb"),
        numpy_helper.from_array(numpy.array(score_shape, dtype=numpy.int64), "score_shape"),
        numpy_helper.from_array(numpy.array(box_shape, dtype=numpy.int64), "box_shape"),
    ]
    nodes = [
        helper.make_node("Conv", ["input", "sw", "sb"], ["s4"], kernel_shape=[H, W]),
        helper.make_node("Reshape", ["s4", "score_shape"], ["scores"]),
        helper.make_node("Conv", ["input", "bw", "bb"], ["b4"], kernel_shape=[1, 1],
                         strides=[H, W]),
        helper.make_node("GlobalAveragePool", ["b4"], ["b1"]),
        helper.make_node("Reshape", ["b1", "box_shape"], ["boxes"]),
    ]
    outs = {
        "scores": helper.make_tensor_value_info("scores", TensorProto.FLOAT, score_shape),
        "boxes": helper.make_tensor_value_info("boxes", TensorProto.FLOAT, box_shape),
    }
    if spec.get("outputs", 2) == 1:
        nodes = nodes[:2]
        order = ["scores"]
    else:
        order = ["scores", "boxes"] if spec.get("order", "scores") == "scores" else ["boxes", "scores"]
    graph = helper.make_graph(
        nodes, "faces",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, H, W])],
        [outs[o] for o in order], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def write(path, spec):
    onnx.save(build(spec), path)


if __name__ == "__main__":
    with open(sys.argv[2], encoding="utf-8") as f:
        write(sys.argv[1], json.load(f))
