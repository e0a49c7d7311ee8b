"""Writes the pose estimator's test models with python3-onnx. Usage:
make_models.py <models dir>

Every model is a stand-in for the catalogue's pose model and goes under its
file name, rtmpose_t_body7_256x192.onnx: the good one in the directory
itself, each variant in a subdirectory named after it, so the tests open
them with models::Path as production does. The outputs are constant SimCC
tensors with one-hot peaks at the bins below (PEAKS), added to 0 x the
input's mean so that they carry the batch dimension."""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../runtime/testdata"))
import onnx_graph  # noqa: E402
from onnx_graph import vi  # noqa: E402

out = sys.argv[1]
FILE = "rtmpose_t_body7_256x192.onnx"
K, BX, BY = 17, 384, 512

# Keypoint k: x bin, y bin, x peak, y peak. Keypoint 0 is the documented
# example (bins 100 and 300); keypoint 16 has a second, equal x peak at 370.
PEAKS = [(100, 300, 0.9, 0.8)] + [(20 + 20 * k, 30 + 25 * k, 0.9 - 0.01 * k, 0.5 + 0.02 * k) for k in range(1, K)]
TIE_BIN = 370
# A person with the left wrist held above the head, in model-input pixels
# (u, v) of the 192 x 256 crop; bins are twice these.
RAISED = [(96, 40), (100, 36), (92, 36), (104, 40), (88, 40), (120, 80), (72, 80), (130, 50), (66, 120),
          (128, 10), (64, 150), (110, 140), (82, 140), (110, 190), (82, 190), (110, 240), (82, 240)]


def tables(peaks, tie=True):
    x = np.zeros((1, K, BX), dtype=np.float32)
    y = np.zeros((1, K, BY), dtype=np.float32)
    for k, (bx, by, vx, vy) in enumerate(peaks):
        x[0, k, bx], y[0, k, by] = vx, vy
    if tie:
        x[0, K - 1, TIE_BIN] = x[0, K - 1, peaks[K - 1][0]]
    return x, y


def init(name, values):
    return numpy_helper.from_array(np.asarray(values), name)


def constant_model(path, x, y, width=192, order=("x", "y"), extra=0, pre=(), inits=(), feed=None):
    """Outputs x and y (+ 0 x mean(input)); feed names a [N, 1, 1] tensor
    added to both instead of zero (made by the nodes in pre)."""
    nodes = list(pre) + [
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "tx"], ["x0"]),
        helper.make_node("Add", ["nothing", "ty"], ["y0"]),
        helper.make_node("Add", ["x0", feed or "nothing"], ["simcc_x"]),
        helper.make_node("Add", ["y0", "nothing"], ["simcc_y"]),
    ]
    outs = {"x": vi("simcc_x", ["batch", K, x.shape[2]]), "y": vi("simcc_y", ["batch", K, y.shape[2]])}
    outputs = [outs[o] for o in order]
    for i in range(extra):
        nodes.append(helper.make_node("Identity", ["mean"], [f"extra{i}"]))
        outputs.append(vi(f"extra{i}", ["batch", 1, 1]))
    inits = list(inits) + [init("zero", np.float32(0)), init("tx", x), init("ty", y)]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx_graph.save(path, nodes, [vi("input", ["batch", 3, 256, width])], outputs, inits, "pose")


def at(variant):
    return os.path.join(out, variant, FILE) if variant else os.path.join(out, FILE)


x, y = tables(PEAKS)
constant_model(at(""), x, y)
# Another catalogue pose asset: the same peaks, outputs in the order y, x.
constant_model(os.path.join(out, "rtmpose_s_body7_256x192.onnx"), x, y, order=("y", "x"))
constant_model(at("yx_order"), x, y, order=("y", "x"))
constant_model(at("narrow"), x, y, width=128)
constant_model(at("three_outputs"), x, y, extra=1)
constant_model(at("wrong_sizes"), np.zeros((1, K, 300), np.float32), y)
rx, ry = tables([(2 * u, 2 * v, 0.9, 0.9) for u, v in RAISED], tie=False)
constant_model(at("raised_hand"), rx, ry)

# means: the x peaks of keypoints 0, 1 and 2 are 10 plus the mean of the R,
# G and B planes; every y peak is 100, so their scores are those sums.
mx, my = tables([(10 * (k + 1), 10 * (k + 1), 10.0 if k < 3 else 0.5, 100.0) for k in range(K)], tie=False)
pre, parts = [], []
for c in range(3):
    mask = np.zeros((1, K, BX), dtype=np.float32)
    mask[0, c, 10 * (c + 1)] = 1
    pre += [helper.make_node("Slice", ["input", f"s{c}", f"e{c}", "ax"], [f"plane{c}"]),
            helper.make_node("ReduceMean", [f"plane{c}"], [f"m{c}"], axes=[1, 2, 3], keepdims=1),
            helper.make_node("Mul", [f"m{c}", f"mask{c}"], [f"part{c}"])]
    parts += [init(f"s{c}", np.array([c], np.int64)), init(f"e{c}", np.array([c + 1], np.int64)),
              init(f"mask{c}", mask)]
pre += [helper.make_node("Sum", ["part0", "part1", "part2"], ["planes"])]
constant_model(at("means"), mx, my, pre=pre, inits=parts + [init("ax", np.array([1], np.int64))], feed="planes")

# fails_bright: the outputs are looked up by the input's largest value cast
# to an integer; a white crop (2.64 after normalisation) indexes past the
# two-row tables and the run fails, a grey or black one works.
# always_fails: the same lookup two rows further on, so even the all-zero
# warming item fails.
tx = np.concatenate([x, x]).astype(np.float32)
ty = np.concatenate([y, y]).astype(np.float32)
for variant, shift in (("fails_bright", 0), ("always_fails", 2)):
    nodes = [helper.make_node("ReduceMax", ["input"], ["top"], keepdims=0),
             helper.make_node("Cast", ["top"], ["idx0"], to=TensorProto.INT64),
             helper.make_node("Add", ["idx0", "shift"], ["idx"]),
             helper.make_node("Gather", ["tx", "idx"], ["gx"], axis=0),
             helper.make_node("Gather", ["ty", "idx"], ["gy"], axis=0),
             helper.make_node("Unsqueeze", ["gx", "axis0"], ["simcc_x"]),
             helper.make_node("Unsqueeze", ["gy", "axis0"], ["simcc_y"])]
    os.makedirs(os.path.dirname(at(variant)), exist_ok=True)
    onnx_graph.save(at(variant), nodes, [vi("input", ["batch", 3, 256, 192])],
                    [vi("simcc_x", [1, K, BX]), vi("simcc_y", [1, K, BY])],
                    [init("tx", tx), init("ty", ty), init("axis0", np.array([0], np.int64)),
                     init("shift", np.array(shift, np.int64))], "pose")

# slow: the good outputs after a chain of large matrix products that depend
# on the input (so nothing is folded when the session loads).
N, STEPS = 1024, 96
nodes = [helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1, 2, 3], keepdims=0),
         helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
         helper.make_node("ConstantOfShape", ["side"], ["ones"], value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0 / N])),
         helper.make_node("Add", ["ones", "nothing"], ["m0"])]
for i in range(STEPS):
    nodes.append(helper.make_node("MatMul", [f"m{i}", "m0"], [f"m{i + 1}"]))
nodes += [helper.make_node("ReduceMean", [f"m{STEPS}"], ["chain"], keepdims=1),
          helper.make_node("Mul", ["chain", "zero"], ["nil"]),
          helper.make_node("Unsqueeze", ["nil", "axis0"], ["nil3"]),
          helper.make_node("Add", ["nil3", "tx"], ["simcc_x"]),
          helper.make_node("Add", ["nil3", "ty"], ["simcc_y"])]
os.makedirs(os.path.dirname(at("slow")), exist_ok=True)
onnx_graph.save(at("slow"), nodes, [vi("input", [1, 3, 256, 192])],
                [vi("simcc_x", [1, K, BX]), vi("simcc_y", [1, K, BY])],
                [init("zero", np.float32(0)), init("side", np.array([N, N], np.int64)), init("tx", x), init("ty", y),
                 init("axis0", np.array([0], np.int64))], "pose")
