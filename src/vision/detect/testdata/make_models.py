"""Writes the detector's test models with python3-onnx. Usage:
make_models.py <models dir>

Stand-ins for catalogue models go under the catalogue's file names
(yolox_s.onnx at S = 640, yolox_tiny.onnx at S = 416), so the tests find them
with models::Path as production does. Their output is the first A x 85
values of their own input, so a test paints pixels and reads the letterbox
back through the detector. table.onnx (S = 64) answers with one of the
tensors of CASES, chosen by the blue byte of pixel (0, 0). The rest are
models of the wrong shape."""
import math
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../runtime/testdata"))
import onnx_graph  # noqa: E402
from onnx_graph import vi  # noqa: E402

out = sys.argv[1]
f32 = np.float32


def anchors(side):
    return sum((side // s) ** 2 for s in (8, 16, 32))


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def slice_model(file, side, count, out_elem=TensorProto.FLOAT, out_shape=None, channels=3, height=None):
    """y = the first count x 85 values of x, shaped [batch, count, 85] or
    [batch] + out_shape[1:]."""
    height = height or side
    nodes = [helper.make_node("Reshape", ["x", "flat"], ["v"]),
             helper.make_node("Slice", ["v", "zero", "end", "one"], ["s"]),
             helper.make_node("Reshape", ["s", "rows"], ["y0"])]
    last = "y0"
    if out_elem != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["y0"], ["y1"], to=out_elem))
        last = "y1"
    nodes.append(helper.make_node("Identity", [last], ["y"]))
    inits = [const("flat", [0, -1]), const("zero", [0]), const("end", [count * 85]), const("one", [1]),
             const("rows", [0] + (out_shape or [0, count, 85])[1:])]
    onnx_graph.save(f"{out}/{file}", nodes, [vi("x", ["batch", channels, height, side])],
                    [vi("y", out_shape or ["batch", count, 85], out_elem)], inits, file)


# Catalogue stand-ins and the small slice model.
slice_model("yolox_s.onnx", 640, anchors(640))
slice_model("yolox_tiny.onnx", 416, anchors(416))
slice_model("slice64.onnx", 64, anchors(64))
# Wrong ones.
slice_model("anchors8400_at416.onnx", 416, 8400)
slice_model("rank2.onnx", 64, 84, out_shape=["batch", 84 * 85])
slice_model("c84.onnx", 64, 84, out_shape=["batch", 85, 84])
slice_model("int64_out.onnx", 64, 84, out_elem=TensorProto.INT64)
slice_model("fp16_out.onnx", 64, 84, out_elem=TensorProto.FLOAT16)
slice_model("four_channels.onnx", 64, 84, channels=4)
slice_model("not_square.onnx", 64, 84, height=48)
slice_model("dynamic_side.onnx", "side", 84, height="side")
onnx_graph.save(f"{out}/two_outputs.onnx",
                [helper.make_node("Identity", ["x"], ["y"]), helper.make_node("Identity", ["x"], ["z"])],
                [vi("x", ["batch", 3, 64, 64])], [vi("y", ["batch", 84, 85]), vi("z", ["batch", 84, 85])],
                name="two_outputs")

# table.onnx: S = 64, so the grid is 8 x 8 cells of stride 8 (anchors 0..63),
# 4 x 4 of 16 (64..79) and 2 x 2 of 32 (80..83). Pictures of 64 x 64 keep
# scale 1, so boxes below are in picture pixels.
GRID = [(x, y, s) for s in (8, 16, 32) for y in range(64 // s) for x in range(64 // s)]
PERSON, CAR, AIRPLANE, CAT, DOG, TOOTHBRUSH = 0, 2, 4, 15, 16, 79


def row(anchor, box, obj, scores):
    """The 85 values that decode to box (x0, y0, x1, y1) with objectness obj
    and the class scores {coco index: score}; checks the decoder's float32
    arithmetic gives the box back exactly."""
    x, y, s = GRID[anchor]
    x0, y0, x1, y1 = box
    r = np.zeros(85, dtype=f32)
    r[0], r[1] = f32((x0 + x1) / 2 / s - x), f32((y0 + y1) / 2 / s - y)
    r[2], r[3] = f32(math.log((x1 - x0) / s)), f32(math.log((y1 - y0) / s))
    r[4] = obj
    for c, v in scores.items():
        r[5 + c] = v
    cx, cy = f32(f32(x) + r[0]) * f32(s), f32(f32(y) + r[1]) * f32(s)
    hw = f32(f32(math.exp(float(r[2]))) * f32(s)) * f32(0.5)
    hh = f32(f32(math.exp(float(r[3]))) * f32(s)) * f32(0.5)
    got = (cx - hw, cy - hh, cx + hw, cy + hh)
    if not all(g == f32(w) for g, w in zip(got, box)) and max(box) <= 64 and min(box) >= 0:
        raise SystemExit(f"row {anchor} {box}: decodes to {got}")
    return r


def case(*rows):
    t = np.zeros((84, 85), dtype=f32)
    for anchor, values in rows:
        t[anchor] = values
    return t


nan, inf = float("nan"), float("inf")
raw_nan = np.zeros(85, dtype=f32)
CASES = [
    # 0: nothing passes objectness.
    case(),
    # 1: two people whose boxes overlap with IoU exactly 0.45 (29 x 29, 11 apart).
    case((26, row(26, (5.5, 13.5, 34.5, 42.5), 1, {PERSON: 0.9})),
         (27, row(27, (16.5, 13.5, 45.5, 42.5), 1, {PERSON: 0.8}))),
    # 2: the same with the second 10.5 apart: IoU 0.4667.
    case((26, row(26, (5.5, 13.5, 34.5, 42.5), 1, {PERSON: 0.9})),
         (27, row(27, (16, 13.5, 45, 42.5), 1, {PERSON: 0.8}))),
    # 3: a person and a car on the same box; a dog and a cat on another.
    case((9, row(9, (4, 4, 28, 28), 1, {PERSON: 0.9})),
         (10, row(10, (4, 4, 28, 28), 1, {CAR: 0.8})),
         (50, row(50, (36, 36, 60, 60), 1, {DOG: 0.7})),
         (51, row(51, (36, 36, 60, 60), 1, {CAT: 0.6}))),
    # 4: objectness passes but every class score is 0 or below.
    case((5, row(5, (4, 4, 20, 20), 1, {})),
         (6, row(6, (4, 4, 20, 20), 1, {PERSON: -0.5, CAR: -1}))),
    # 5: equal scores in three pairs of overlapping boxes: the earlier
    # column (anchor 10 before 13), the earlier row (17 before 40) and the
    # smaller stride (63 before 64) win.
    case((13, row(13, (1, 0, 17, 16), 1, {PERSON: 0.5})),
         (10, row(10, (0, 0, 16, 16), 1, {PERSON: 0.5})),
         (40, row(40, (41, 0, 57, 16), 1, {PERSON: 0.5})),
         (17, row(17, (40, 0, 56, 16), 1, {PERSON: 0.5})),
         (64, row(64, (1, 40, 17, 56), 1, {PERSON: 0.5})),
         (63, row(63, (0, 40, 16, 56), 1, {PERSON: 0.5}))),
    # 6: boxes that stick out of the picture on every side.
    case((0, row(0, (-10, -6, 20, 30), 1, {PERSON: 0.9})),
         (80, row(80, (40, 44, 80, 100), 1, {CAR: 0.9}))),
    # 7: NaN and infinite outputs; only the last row is an object.
    case((1, np.array([0.5, 0.5, 0, 0, nan] + [1] * 80, dtype=f32)),
         (2, np.array([0.5, 0.5, 0, 0, 1, nan] + [0] * 79, dtype=f32)),
         (3, np.array([nan, 0.5, 0, 0, 1, 1] + [0] * 79, dtype=f32)),
         (4, np.array([0.5, 0.5, nan, 0, 1, 1] + [0] * 79, dtype=f32)),
         (5, np.array([0.5, 0.5, 0, 0, inf, 1] + [0] * 79, dtype=f32)),
         (6, np.array([0.5, 0.5, -inf, 0, 1, 1] + [0] * 79, dtype=f32)),
         (7, np.array([0.5, 0.5, 0, 0, 1, inf] + [0] * 79, dtype=f32)),
         (8, np.array([inf, 0.5, 0, 0, 1, 1] + [0] * 79, dtype=f32)),
         (20, row(20, (32, 16, 48, 32), 1, {PERSON: 0.9}))),
    # 8: thresholds: objectness 0.09 fails; 0.5 x 0.19 = 0.095 fails the
    # default score threshold but passes a lower minimum.
    case((9, row(9, (4, 4, 20, 20), 0.09, {PERSON: 1})),
         (50, row(50, (36, 36, 52, 52), 0.5, {PERSON: 0.19}))),
    # 9: class choice: a tie of person and car picks person; an unlisted
    # airplane beats a listed car only in DetectAll; a toothbrush only there.
    case((9, row(9, (4, 4, 20, 20), 1, {PERSON: 0.5, CAR: 0.5})),
         (13, row(13, (36, 4, 52, 20), 1, {AIRPLANE: 0.9, CAR: 0.5})),
         (50, row(50, (36, 36, 52, 52), 1, {TOOTHBRUSH: 0.8}))),
]
table = numpy_helper.from_array(np.stack(CASES), "table")
onnx_graph.save(f"{out}/table.onnx",
                [helper.make_node("Slice", ["x", "s0", "s1"], ["px"]),
                 helper.make_node("Reshape", ["px", "flat1"], ["v"]),
                 helper.make_node("Cast", ["v"], ["idx"], to=TensorProto.INT64),
                 helper.make_node("Gather", ["table", "idx"], ["y"], axis=0)],
                [vi("x", ["batch", 3, 64, 64])], [vi("y", ["batch", 84, 85])],
                [table, const("s0", [0, 0, 0, 0]), const("s1", [2**62, 1, 1, 1]), const("flat1", [-1])], "table")
