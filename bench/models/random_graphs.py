"""The random-weight builder of the vision benchmarks: full-size graphs with
the layer shapes of the models the hub runs, and seeded random weights, so
a benchmark times the real amount of inference work without any
downloaded weights. One function per architecture; benchmarks add theirs.

Usage: random_graphs.py <architecture> <out.onnx>
Prints "parameters <n>" for the benchmark to show beside the catalogue size.
Built with python3-onnx through the vision tests' one model writer."""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../src/vision/runtime/testdata"))
import onnx_graph  # noqa: E402
from onnx_graph import vi  # noqa: E402


class Graph:
    """Nodes and seeded weights; every helper returns its output's name."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.params, self.n = [], [], 0, 0

    def name(self, kind):
        self.n += 1
        return f"{kind}{self.n}"

    def weight(self, shape, fan_in):
        w = (self.rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)
        t = self.name("w")
        self.inits.append(numpy_helper.from_array(w, t))
        self.params += w.size
        return t

    def const(self, values, dtype=np.int64):
        t = self.name("c")
        self.inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), t))
        return t

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k, s=1, act=True):
        """Convolution with bias (batch norm folded in), then SiLU."""
        w = self.weight((cout, cin, k, k), cin * k * k)
        b = self.weight((cout,), cin * k * k)
        y = self.op("Conv", [x, w, b], kernel_shape=[k, k], strides=[s, s], pads=[k // 2] * 4)
        return self.op("Mul", [y, self.op("Sigmoid", [y])]) if act else y

    def cat(self, xs, axis=1):
        return self.op("Concat", xs, axis=axis)


def csp(g, x, cin, cout, n, shortcut=True):
    hidden = cout // 2
    a = g.conv(x, cin, hidden, 1)
    for _ in range(n):
        y = g.conv(g.conv(a, hidden, hidden, 1), hidden, hidden, 3)
        a = g.op("Add", [y, a]) if shortcut else y
    return g.conv(g.cat([a, g.conv(x, cin, hidden, 1)]), 2 * hidden, cout, 1)


def yolox(g, width, depth):
    """YOLOX (CSPDarknet, PAFPN, decoupled head) for 80 classes at 640 x 640:
    output [N, 8400, 85] of raw box values, sigmoid objectness and classes."""
    c = lambda v: int(v * width)  # noqa: E731
    d = max(round(3 * depth), 1)
    x = "images"
    # Focus: space to depth, then a 3 x 3 convolution.
    parts = [g.op("Slice", [x, g.const([i, j]), g.const([1 << 30, 1 << 30]), g.const([2, 3]), g.const([2, 2])])
             for i, j in ((0, 0), (1, 0), (0, 1), (1, 1))]
    x = g.conv(g.cat(parts), 12, c(64), 3)
    x = csp(g, g.conv(x, c(64), c(128), 3, 2), c(128), c(128), d)
    dark3 = csp(g, g.conv(x, c(128), c(256), 3, 2), c(256), c(256), 3 * d)
    dark4 = csp(g, g.conv(dark3, c(256), c(512), 3, 2), c(512), c(512), 3 * d)
    x = g.conv(dark4, c(512), c(1024), 3, 2)
    # Spatial pyramid pooling.
    h = g.conv(x, c(1024), c(512), 1)
    pools = [g.op("MaxPool", [h], kernel_shape=[k, k], strides=[1, 1], pads=[k // 2] * 4) for k in (5, 9, 13)]
    x = g.conv(g.cat([h] + pools), c(2048), c(1024), 1)
    dark5 = csp(g, x, c(1024), c(1024), d, shortcut=False)

    up = lambda t: g.op("Resize", [t, "", g.const([1, 1, 2, 2], np.float32)], mode="nearest")  # noqa: E731
    fpn0 = g.conv(dark5, c(1024), c(512), 1)
    f = csp(g, g.cat([up(fpn0), dark4]), c(1024), c(512), d, shortcut=False)
    fpn1 = g.conv(f, c(512), c(256), 1)
    pan2 = csp(g, g.cat([up(fpn1), dark3]), c(512), c(256), d, shortcut=False)
    pan1 = csp(g, g.cat([g.conv(pan2, c(256), c(256), 3, 2), fpn1]), c(512), c(512), d, shortcut=False)
    pan0 = csp(g, g.cat([g.conv(pan1, c(512), c(512), 3, 2), fpn0]), c(1024), c(1024), d, shortcut=False)

    outs = []
    hidden = c(256)
    for feat, cin in ((pan2, c(256)), (pan1, c(512)), (pan0, c(1024))):
        s = g.conv(feat, cin, hidden, 1)
        cls = g.conv(g.conv(s, hidden, hidden, 3), hidden, hidden, 3)
        reg = g.conv(g.conv(s, hidden, hidden, 3), hidden, hidden, 3)
        box = g.conv(reg, hidden, 4, 1, act=False)
        obj = g.op("Sigmoid", [g.conv(reg, hidden, 1, 1, act=False)])
        cls = g.op("Sigmoid", [g.conv(cls, hidden, 80, 1, act=False)])
        outs.append(g.op("Reshape", [g.cat([box, obj, cls]), g.const([0, 85, -1])]))
    y = g.op("Transpose", [g.cat(outs, axis=2)], perm=[0, 2, 1])
    g.nodes.append(helper.make_node("Identity", [y], ["output"]))
    return [vi("images", ["batch", 3, 640, 640])], [vi("output", ["batch", 8400, 85])]


def yolox_s(g):
    return yolox(g, width=0.50, depth=0.33)


ARCHITECTURES = {"yolox_s": yolox_s}

if __name__ == "__main__":
    arch, path = sys.argv[1], sys.argv[2]
    g = Graph(seed=sum(map(ord, arch)))
    inputs, outputs = ARCHITECTURES[arch](g)
    onnx_graph.save(path, g.nodes, inputs, outputs, g.inits, arch)
    print(f"parameters {g.params}")
