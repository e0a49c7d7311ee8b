"""Writes the face package's test models with python3-onnx. Usage:
make_models.py <models dir>

Catalogue stand-ins go under the catalogue's file names so models::Path finds
them as in production:
- face_detection_yunet_2023mar.onnx (input 1 x 3 x 640 x 640, 12 outputs):
  for stride s its class scores are the blue plane and its objectness the
  green plane read at every s-th row and column, so anchor (row, column)
  shows canvas pixel (column x s, row x s); every box is its own cell.
- scrfd_10g_bnkps.onnx and scrfd_2.5g_bnkps.onnx ("?" sides, 9 outputs):
  both anchors of a cell score the normalised red plane at the cell's
  corner; every box is its own cell.
- embedders: an average pool to 3 x 4 x 4 and a product with a fixed matrix.
Chosen-output detectors (yunet_case*.onnx, scrfd_case*.onnx) answer with
fixed tensors; the rest are models breaking a contract."""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../runtime/testdata"))
import onnx_graph  # noqa: E402
from onnx_graph import vi  # noqa: E402

out = sys.argv[1]
f32 = np.float32
n = [0]


def const(g, values, dtype=np.int64):
    n[0] += 1
    name = f"c{n[0]}"
    g["inits"].append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
    return name


def node(g, op, ins, **attrs):
    n[0] += 1
    name = f"t{n[0]}"
    g["nodes"].append(helper.make_node(op, ins, [name], **attrs))
    return name


def grid(g, plane, s, per_cell):
    """[cells x per_cell, 1]: the plane read every s-th row and column, each
    value repeated per_cell times."""
    p = node(g, "Slice", ["x", const(g, [plane, 0, 0]), const(g, [plane + 1, 2**62, 2**62]),
                          const(g, [1, 2, 3]), const(g, [1, s, s])])
    flat = node(g, "Reshape", [p, const(g, [-1, 1])])
    if per_cell > 1:
        flat = node(g, "Concat", [flat] * per_cell, axis=1)
    return node(g, "Reshape", [flat, const(g, [-1, 1])])


def fixed(g, values, like):
    """[rows(like), len(values)]: values in every row."""
    ones = node(g, "Mul", [like, const(g, [[0.0]], f32)])
    return node(g, "Add", [ones, const(g, [values], f32)])


def save(file, g, inputs, outputs, names):
    outs = [helper.make_node("Identity", [t], [nm]) for t, nm in zip(outputs, names)]
    onnx_graph.save(f"{out}/{file}", g["nodes"] + outs, inputs,
                    [vi(nm, [f"{nm}r", f"{nm}c"]) for nm in names], g["inits"], file)


def yunet_echo(file, count=12, side=640):
    g = {"nodes": [], "inits": []}
    outs, names = [], []
    for i, s in enumerate((8, 16, 32)):
        cls = grid(g, 0, s, 1)
        outs.append(cls)
    for s in (8, 16, 32):
        outs.append(grid(g, 1, s, 1))
    for i in range(3):
        outs.append(fixed(g, [0.5, 0.5, 0, 0], outs[i]))
    for i in range(3):
        outs.append(fixed(g, [0.5] * 10, outs[i]))
    outs = outs[:count]
    save(file, g, [vi("x", [1, 3, side, side])], outs, [f"o{i}" for i in range(len(outs))])


def scrfd_echo(file, count=9):
    g = {"nodes": [], "inits": []}
    outs = [grid(g, 0, s, 2) for s in (8, 16, 32)]
    outs += [fixed(g, [0, 0, 1, 1], outs[i]) for i in range(3)]
    outs += [fixed(g, [0.5] * 10, outs[i]) for i in range(3)]
    outs = outs[:count]
    save(file, g, [vi("x", [1, 3, "?", "?"])], outs, [f"o{i}" for i in range(len(outs))])


def chosen(file, tensors, shape):
    """Outputs fixed tensors whatever the picture."""
    g = {"nodes": [], "inits": []}
    anchor = node(g, "ReduceMax", ["x"], keepdims=0)
    outs = [node(g, "Add", [node(g, "Mul", [anchor, const(g, 0.0, f32)]), const(g, t, f32)]) for t in tensors]
    save(file, g, [vi("x", shape)], outs, [f"o{i}" for i in range(len(outs))])


yunet_echo("face_detection_yunet_2023mar.onnx")
scrfd_echo("scrfd_10g_bnkps.onnx")
scrfd_echo("scrfd_2.5g_bnkps.onnx")
yunet_echo("yunet_11_outputs.onnx", count=11)
yunet_echo("yunet_320.onnx", side=320)
scrfd_echo("scrfd_no_keypoints.onnx", count=6)

# YOLOX-contract stand-in, only so that the model store finds the asset.
onnx_graph.save(f"{out}/yolox_s.onnx", [helper.make_node("Identity", ["x"], ["y"])],
                [vi("x", [1, 3, 640, 640])], [vi("y", [1, 3, 640, 640])], name="yolox")


def yunet_tables(faces):
    """The 12 YuNet outputs at 640 holding faces: (stride, anchor, cls, obj,
    box[4], landmarks[10])."""
    t = []
    for s in (8, 16, 32):
        t.append(np.zeros(((640 // s) ** 2, 1), f32))
    t += [np.zeros_like(t[i]) for i in range(3)]
    t += [np.zeros(((640 // s) ** 2, 4), f32) for s in (8, 16, 32)]
    t += [np.zeros(((640 // s) ** 2, 10), f32) for s in (8, 16, 32)]
    for s, k, c, o, box, kps in faces:
        i = (8, 16, 32).index(s)
        t[i][k, 0], t[3 + i][k, 0], t[6 + i][k], t[9 + i][k] = c, o, box, kps
    return t


def scrfd_tables(faces, size=320):
    """The 9 SCRFD outputs of the small canvas holding faces: (stride,
    anchor, score, distances[4], landmarks[10])."""
    t = [np.zeros(((size // s) ** 2 * 2, 1), f32) for s in (8, 16, 32)]
    t += [np.zeros(((size // s) ** 2 * 2, 4), f32) for s in (8, 16, 32)]
    t += [np.zeros(((size // s) ** 2 * 2, 10), f32) for s in (8, 16, 32)]
    for s, k, score, d, kps in faces:
        i = (8, 16, 32).index(s)
        t[i][k, 0], t[3 + i][k], t[6 + i][k] = score, d, kps
    return t


nan = float("nan")
kps = [0.1 * i for i in range(10)]
# One face at stride 16, anchor 41 (row 1, column 1): cls 0.64, obj 1 gives
# score 0.8; box values reach outside the picture on the left.
chosen("yunet_case_one.onnx", yunet_tables([(16, 41, 0.64, 1.0, [-3.0, 0.5, 0.0, np.log(2.0)], kps)]),
       [1, 3, 640, 640])
# NaN in every place a value enters; only anchor 7 at stride 8 is a face.
chosen("yunet_case_nan.onnx", yunet_tables([
    (8, 1, nan, 1, [0, 0, 0, 0], kps), (8, 2, 1, nan, [0, 0, 0, 0], kps),
    (8, 3, 1, 1, [nan, 0, 0, 0], kps), (8, 4, 1, 1, [0, 0, nan, 0], kps),
    (8, 5, 1, 1, [0, 0, 0, 0], [nan] * 10), (8, 6, 1, 1, [0, 0, 1e30, 0], kps),
    (8, 7, 1, 1, [0, 0, 0, 0], kps)]), [1, 3, 640, 640])
# SCRFD: anchor 3 (cell 1: row 0, column 1 at stride 8) with distances
# (1, 2, 3, 4), score 0.9; anchor 10 scores just under the threshold.
chosen("scrfd_case_one.onnx", scrfd_tables([(8, 3, 0.9, [1, 2, 3, 4], kps), (8, 10, 0.4999, [1, 1, 1, 1], kps)]),
       [1, 3, "?", "?"])
chosen("scrfd_rank3.onnx", scrfd_tables([]), [1, 3, "?"])
chosen("scrfd_case_nan.onnx", scrfd_tables([(8, 3, nan, [1, 2, 3, 4], kps), (8, 5, 0.9, [nan, 2, 3, 4], kps),
                                            (8, 7, 0.9, [1, 2, 3, 4], kps)]), [1, 3, "?", "?"])


def embedder(file, dim, seed, width=112, height=112, outputs=1, zero=False):
    w = np.zeros((48, dim), f32) if zero else np.random.default_rng(seed).standard_normal((48, dim)).astype(f32)
    nodes = [helper.make_node("AveragePool", ["x"], ["p"], kernel_shape=[height // 4, width // 4],
                              strides=[height // 4, width // 4]),
             helper.make_node("Flatten", ["p"], ["f"], axis=1),
             helper.make_node("MatMul", ["f", "w"], ["y0"])]
    names = [f"y{i}" for i in range(outputs)]
    nodes += [helper.make_node("Identity", ["y0"], [nm]) for nm in names[1:]]
    onnx_graph.save(f"{out}/{file}", nodes, [vi("x", ["batch", 3, height, width])],
                    [vi(nm, ["batch", dim]) for nm in names], [numpy_helper.from_array(w, "w")], file)


embedder("adaface_ir101_webface12m.onnx", 512, 1)
embedder("adaface_ir101_webface12m_fp16.onnx", 512, 2)
embedder("face_recognition_sface_2021dec.onnx", 128, 3)
# Under other embedders' names: models that break the contract.
embedder("auraface_glintr100.onnx", 512, 4, width=96)
embedder("arcface_w600k_r50.onnx", 512, 5, zero=True)
embedder("arcface_glint360k_r100.onnx", 512, 6, outputs=2)
embedder("edgeface_base.onnx", 256, 7)


# Whole faces for the analyzer, in a 320 x 320 picture: frontal landmarks
# with eyes 50 pixels apart and the nose where SCRFD's calibration reads
# pitch 0. Face A sits at x 128, face B at x 224.
def face_points(x):
    return [(x - 25, 86), (x + 25, 86), (x, 86 + 0.56 * 60), (x - 20, 146), (x + 20, 146)]


def scrfd_face(x, score):
    """Stride 32 on the 320 canvas at scale 1: the anchor of the cell whose
    corner is (x, 96)."""
    col, row = x // 32, 96 // 32
    k = 2 * (row * 10 + col)
    cx, cy = col * 32, row * 32
    d = [(cx - (x - 48)) / 32, (cy - 40) / 32, (x + 48 - cx) / 32, (170 - cy) / 32]
    kps = [v for px, py in face_points(x) for v in ((px - cx) / 32, (py - cy) / 32)]
    return (32, k, score, d, kps)


def yunet_face(x, score, scale=2.0):
    """Stride 32 on the 640 canvas; a 320 x 320 picture runs at scale 2."""
    col, row = int(x * scale) // 32, int(96 * scale) // 32
    k = row * 20 + col
    box = [(x * scale) / 32 - col, (105 * scale) / 32 - row, float(np.log(96 * scale / 32)),
           float(np.log(130 * scale / 32))]
    kps = [v for px, py in face_points(x) for v in (px * scale / 32 - col, py * scale / 32 - row)]
    return (32, k, score * score, 1.0, box, kps)


chosen("scrfd_face_a.onnx", scrfd_tables([scrfd_face(128, 0.9)]), [1, 3, "?", "?"])
chosen("scrfd_faces_ab.onnx", scrfd_tables([scrfd_face(128, 0.9), scrfd_face(224, 0.85)]), [1, 3, "?", "?"])
chosen("yunet_face_065.onnx", yunet_tables([yunet_face(128, 0.65)]), [1, 3, 640, 640])


# A YOLOX-contract person detector (side 64, 84 anchors of 85 values) that
# finds one person at (78, 60, 178, 320) of a 320 x 320 picture, whose
# letterbox is 1/5 of it: anchor 80 (stride 32, cell 0, 0) with box centre
# (25.6, 38) and size 20 x 52, objectness 1, person 0.9.
def yolox_person():
    rows = np.zeros((84, 85), f32)
    rows[80, :6] = [25.6 / 32, 38 / 32, np.log(20 / 32), np.log(52 / 32), 1, 0.9]
    g = {"nodes": [], "inits": []}
    per_item = node(g, "ReduceMax", ["x"], axes=[1, 2, 3], keepdims=1)
    zero = node(g, "Mul", [node(g, "Reshape", [per_item, const(g, [-1, 1, 1])]), const(g, 0.0, f32)])
    y = node(g, "Add", [zero, const(g, rows, f32)])
    g["nodes"].append(helper.make_node("Identity", [y], ["y"]))
    onnx_graph.save(f"{out}/yolox_person.onnx", g["nodes"], [vi("x", ["batch", 3, 64, 64])],
                    [vi("y", ["batch", 84, 85])], g["inits"], "yolox_person")


yolox_person()


def scrfd_weighted():
    """scrfd_weighted.onnx: the SCRFD contract ("?" sides, 9 outputs) over
    3 million seeded random convolution weights (12 MB), for what a
    detector's sessions hold and compute."""
    rng = np.random.default_rng(118)
    g = {"nodes": [], "inits": []}

    def conv(x, cin, cout, k, s, act=True):
        w = const(g, rng.standard_normal((cout, cin, k, k)) / np.sqrt(cin * k * k), f32)
        b = const(g, rng.standard_normal(cout) * 0.1, f32)
        y = node(g, "Conv", [x, w, b], kernel_shape=[k, k], strides=[s, s], pads=[k // 2] * 4)
        return node(g, "Relu", [y]) if act else y

    x = conv(conv(conv(conv("x", 3, 16, 3, 4), 16, 128, 3, 4), 128, 512, 3, 2), 512, 512, 3, 1)
    outs = [node(g, "Reshape", [conv(x, 512, 2 * width, 1, 1, act=False), const(g, [-1, width])])
            for width in (1, 4, 10) for _ in range(3)]
    save("scrfd_weighted.onnx", g, [vi("x", [1, 3, "?", "?"])], outs, [f"o{i}" for i in range(9)])


scrfd_weighted()
