"""The object detector of the vision tests: a python3-onnx graph that keeps
the detector's YOLOX contract (input [N, 3, S, S] of blue, green and red
planes, raw 0..255, letterbox padding 114; output [N, anchors, 85] over the
stride 8, 16 and 32 grid) and finds the actors of scene.py by their key
colours. Usage (the runtime tests' ModelDir runs it so):

  scene_detector.py <models dir>

writes yolox_s.onnx (S = 640) and yolox_tiny.onnx (S = 416), the
catalogue's file names, so models::Path finds them as in production.

Per key colour: a mask of the pixels within KEY_TOLERANCE of the colour in
every channel, its row and column profiles (any masked pixel), their first
and last index, and that box written back through the inverse of the
anchor decode into the row of anchor k (stride 8, cell (k, 0)) for the
k-th key: centre offsets in cells, log width and height in strides,
objectness 1 and a class score of 1 for the key's class, so the detector
yields one box per key colour around all of its pixels, with score 1. A
colour not in the picture leaves objectness 0 (no object). Every other row
is 0.

Key colours and classes (COCO index):
  red      person (0)  the walking figure
  blue     car (2)     the parked car
  magenta  person (0)  the coat standing still: a person who does not move
"""
import os
import sys

import numpy as np
from onnx import helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../vision/runtime/testdata"))
import onnx_graph  # noqa: E402
import scene  # noqa: E402
from onnx_graph import vi  # noqa: E402

PERSON, CAR = 0, 2
CLASSES = {"red": PERSON, "blue": CAR, "magenta": PERSON}
# Wide enough for the colour bleeding of 4:2:0 video at the edges, narrow
# enough that no key matches another, the background or the padding.
KEY_TOLERANCE = 105
STRIDE = 8  # the keys' anchors are the first cells of the stride 8 map


def anchors(side):
    return sum((side // s) ** 2 for s in (8, 16, 32))


def keyed_branch(g, x, side):
    """Appends the colour-keyed detector to g (an onnx_graph.Builder)
    reading the input x [N, 3, S, S] and returns the name of its output
    [N, anchors(S), 85]."""
    f32 = np.float32
    keys = list(CLASSES)
    k = len(keys)
    # [1, K, 3, 1, 1] in the input's plane order: blue, green, red.
    colours = np.array([scene.KEYS[key][::-1] for key in keys], dtype=f32).reshape(1, k, 3, 1, 1)
    diff = g.op("Abs", [g.op("Sub", [g.op("Unsqueeze", [x, g.const([1])]), g.const(colours, f32)])])
    near = g.op("Less", [g.op("ReduceMax", [diff], axes=[2], keepdims=0), g.const(f32(KEY_TOLERANCE), f32)])
    mask = g.op("Cast", [near], to=1)  # [N, K, S, S], 1 where the key's colour is
    up = g.const(np.arange(1, side + 1, dtype=f32), f32)  # index + 1
    down = g.const(np.arange(side, 0, -1, dtype=f32), f32)  # S - index

    def span(profile):
        """First index and one past the last of a [N, K, S] 0/1 profile, as
        [N, K, 1] (S and 0 when empty): S - max(p (S - i)), max(p (i + 1))."""
        first = g.op("Sub", [g.const(f32(side), f32),
                             g.op("ReduceMax", [g.op("Mul", [profile, down])], axes=[2], keepdims=1)])
        return first, g.op("ReduceMax", [g.op("Mul", [profile, up])], axes=[2], keepdims=1)

    rows = g.op("ReduceMax", [mask], axes=[3], keepdims=0)
    cols = g.op("ReduceMax", [mask], axes=[2], keepdims=0)
    present = g.op("ReduceMax", [rows], axes=[2], keepdims=1)
    values = []
    (x0, x1), (y0, y1) = span(cols), span(rows)
    for lo, hi, cell in ((x0, x1, np.arange(k)), (y0, y1, np.zeros(k))):
        # Centre in cells of the key's anchor.
        centre = g.op("Mul", [g.op("Add", [lo, hi]), g.const(f32(0.5 / STRIDE), f32)])
        values.append(g.op("Sub", [centre, g.const(cell.astype(f32).reshape(1, k, 1), f32)]))
    for lo, hi in ((x0, x1), (y0, y1)):
        # Log size in strides; at least a pixel, so an absent key stays finite.
        size = g.op("Max", [g.op("Sub", [hi, lo]), g.const(f32(1), f32)])
        values.append(g.op("Log", [g.op("Mul", [size, g.const(f32(1 / STRIDE), f32)])]))
    values.append(present)
    onehot = np.zeros((1, k, 80), dtype=f32)
    for i, key in enumerate(keys):
        onehot[0, i, CLASSES[key]] = 1
    values.append(g.op("Mul", [present, g.const(onehot, f32)]))
    rows85 = g.op("Concat", values, axis=2)  # [N, K, 85]
    return g.op("Pad", [rows85, g.const([0, 0, 0, 0, anchors(side) - k, 0])])


def write(path, side):
    g = onnx_graph.Builder()
    g.nodes.append(helper.make_node("Identity", [keyed_branch(g, "images", side)], ["output"]))
    onnx_graph.save(path, g.nodes, [vi("images", ["batch", 3, side, side])],
                    [vi("output", ["batch", anchors(side), 85])], g.inits, "scene_detector")


if __name__ == "__main__":
    out = sys.argv[1]
    write(os.path.join(out, "yolox_s.onnx"), 640)
    write(os.path.join(out, "yolox_tiny.onnx"), 416)
