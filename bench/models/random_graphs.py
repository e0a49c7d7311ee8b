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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../src/vision/runtime/testdata"))
sys.path.insert(0, os.path.join(HERE, "../../src/testkit"))
import onnx_graph  # noqa: E402
import scene_detector  # noqa: E402
from onnx_graph import vi  # noqa: E402


class Graph(onnx_graph.Builder):
    """Nodes, constants and seeded weights; every helper returns its output's
    name."""

    def __init__(self, seed):
        super().__init__()
        self.rng = np.random.default_rng(seed)
        self.params = 0

    def weight(self, shape, fan_in):
        w = (self.rng.standard_normal(shape) / np.sqrt(fan_in)).astype(np.float32)
        t = self.name("w")
        self.inits.append(numpy_helper.from_array(w, t))
        self.params += w.size
        return t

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
    """YOLOX (CSPDarknet, PAFPN, decoupled head) for 80 classes at 640 x 640
    on the input "images": the name of its output [N, 8400, 85] of raw box
    values, sigmoid objectness and classes."""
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
    return g.op("Transpose", [g.cat(outs, axis=2)], perm=[0, 2, 1])


def yolox_output(g, y):
    g.nodes.append(helper.make_node("Identity", [y], ["output"]))
    return [vi("images", ["batch", 3, 640, 640])], [vi("output", ["batch", 8400, 85])]


def yolox_s(g):
    return yolox_output(g, yolox(g, width=0.50, depth=0.33))


def yolox_s_scene(g):
    """YOLOX-s at its full cost whose boxes are those of the test scene's
    colour-keyed detector (src/testkit/scene_detector.py): the random head's
    output joins the keyed one scaled by 1e-30, so the runtime must compute
    it, yet it moves no box and passes no score threshold."""
    y = g.op("Mul", [yolox(g, width=0.50, depth=0.33), g.const(np.float32(1e-30), np.float32)])
    return yolox_output(g, g.op("Add", [scene_detector.keyed_branch(g, "images", 640), y]))


def linear(g, x, cin, cout, bias=True):
    """x [..., cin] times a [cin, cout] weight, plus a bias."""
    y = g.op("MatMul", [x, g.weight((cin, cout), cin)])
    return g.op("Add", [y, g.weight((cout,), cin)]) if bias else y


def layer_norm(g, x, dim):
    """Layer normalisation over the last axis (opset 13 has no operator for it)."""
    mean = g.op("ReduceMean", [x], axes=[-1], keepdims=1)
    d = g.op("Sub", [x, mean])
    var = g.op("ReduceMean", [g.op("Mul", [d, d])], axes=[-1], keepdims=1)
    y = g.op("Div", [d, g.op("Sqrt", [g.op("Add", [var, g.const(1e-6, np.float32)])])])
    return g.op("Add", [g.op("Mul", [y, g.weight((dim,), 1)]), g.weight((dim,), 1)])


def scale_norm(g, x, dim):
    """x / |x| * sqrt(dim) * g over the last axis."""
    norm = g.op("Sqrt", [g.op("ReduceSum", [g.op("Mul", [x, x]), g.const([-1])], keepdims=1)])
    y = g.op("Div", [x, g.op("Add", [norm, g.const(1e-5, np.float32)])])
    return g.op("Mul", [y, g.op("Mul", [g.const(dim ** 0.5, np.float32), g.weight((1,), 1)])])


def silu(g, x):
    return g.op("Mul", [x, g.op("Sigmoid", [x])])


def cspnext_layer(g, x, cin, cout, blocks, identity):
    """CSPNeXt stage layer: main and short 1 x 1 branches, blocks of a 3 x 3
    and a depthwise-separable 5 x 5 convolution, channel attention."""
    mid = cout // 2
    a = g.conv(x, cin, mid, 1)
    for _ in range(blocks):
        y = g.conv(a, mid, mid, 3)
        w = g.weight((mid, 1, 5, 5), 25)
        b = g.weight((mid,), 25)
        y = silu(g, g.op("Conv", [y, w, b], kernel_shape=[5, 5], pads=[2] * 4, group=mid))
        y = g.conv(y, mid, mid, 1)
        a = g.op("Add", [y, a]) if identity else y
    y = g.cat([a, g.conv(x, cin, mid, 1)])
    pooled = g.op("GlobalAveragePool", [y])
    att = g.conv(pooled, 2 * mid, 2 * mid, 1, act=False)
    y = g.op("Mul", [y, g.op("HardSigmoid", [att], alpha=1 / 6, beta=0.5)])
    return g.conv(y, 2 * mid, cout, 1)


def rtmpose_t(g):
    """RTMPose-t at 256 x 192: CSPNeXt (widen 0.375, deepen 0.167) and the
    SimCC head (7 x 7 convolution to 17 maps, scale norm, a gated attention
    unit of 256 with s = 128) giving [N, 17, 384] and [N, 17, 512]."""
    x = g.conv(g.conv(g.conv("input", 3, 12, 3, 2), 12, 12, 3), 12, 24, 3)
    for cin, cout, blocks, identity, spp in ((24, 48, 1, True, False), (48, 96, 1, True, False),
                                             (96, 192, 1, True, False), (192, 384, 1, False, True)):
        x = g.conv(x, cin, cout, 3, 2)
        if spp:
            h = g.conv(x, cout, cout // 2, 1)
            pools = [g.op("MaxPool", [h], kernel_shape=[k, k], strides=[1, 1], pads=[k // 2] * 4) for k in (5, 9, 13)]
            x = g.conv(g.cat([h] + pools), 2 * cout, cout, 1)
        x = cspnext_layer(g, x, cout, cout, blocks, identity)
    maps = g.conv(x, 384, 17, 7, act=False)  # [N, 17, 8, 6]
    x = g.op("Reshape", [maps, g.const([0, 17, 48])])
    x = linear(g, scale_norm(g, x, 48), 48, 256, bias=False)
    # Gated attention unit.
    uv = silu(g, linear(g, scale_norm(g, x, 256), 256, 2 * 512 + 128, bias=False))
    u, v, base = (g.op("Slice", [uv, g.const([a]), g.const([b]), g.const([2])])
                  for a, b in ((0, 512), (512, 1024), (1024, 1152)))
    q = g.op("Add", [g.op("Mul", [base, g.weight((128,), 1)]), g.weight((128,), 1)])
    k = g.op("Add", [g.op("Mul", [base, g.weight((128,), 1)]), g.weight((128,), 1)])
    qk = g.op("Div", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]), g.const(128 ** 0.5, np.float32)])
    kernel = g.op("Relu", [qk])
    kernel = g.op("Mul", [kernel, kernel])
    o = linear(g, g.op("Mul", [u, g.op("MatMul", [kernel, v])]), 512, 256, bias=False)
    x = g.op("Add", [o, g.op("Mul", [x, g.weight((256,), 1)])])
    for name, bins in (("simcc_x", 384), ("simcc_y", 512)):
        g.nodes.append(helper.make_node("Identity", [linear(g, x, 256, bins, bias=False)], [name]))
    return ([vi("input", ["batch", 3, 256, 192])],
            [vi("simcc_x", ["batch", 17, 384]), vi("simcc_y", ["batch", 17, 512])])


def vit_s14(g):
    """DINOv2 ViT-S/14 at 224 x 112 (height x width): 14 x 14 patches (16 x 8),
    a class token, the 1370 learned positions of the 518 x 518 model (the
    first 129 taken instead of interpolated), 12 blocks of 6-head attention
    and a 1536 MLP with layer scale; [N, 129, 384] out. The input carries the
    four named free dimensions of the published export."""
    dim, heads, tokens = 384, 6, 129
    p = g.op("Conv", ["pixel_values", g.weight((dim, 3, 14, 14), 3 * 14 * 14), g.weight((dim,), 3 * 14 * 14)],
             kernel_shape=[14, 14], strides=[14, 14])
    p = g.op("Transpose", [g.op("Reshape", [p, g.const([0, dim, -1])])], perm=[0, 2, 1])
    cls = g.op("Expand", [g.weight((1, 1, dim), 1), g.op("Concat", [g.op("Slice", [g.op("Shape", [p]), g.const([0]),
                                                                                  g.const([1])]),
                                                                      g.const([1, dim])], axis=0)])
    g.weight((1, dim), 1)  # the mask token of the export (unused here)
    pos = g.op("Slice", [g.weight((1, 1370, dim), 1), g.const([0]), g.const([tokens]), g.const([1])])
    x = g.op("Add", [g.cat([cls, p], axis=1), pos])
    hd = dim // heads
    for _ in range(12):
        h = layer_norm(g, x, dim)
        split = lambda t: g.op("Transpose", [g.op("Reshape", [t, g.const([0, 0, heads, hd])])],  # noqa: E731
                               perm=[0, 2, 1, 3])
        q, k, v = (split(linear(g, h, dim, dim)) for _ in range(3))
        att = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                                            g.const(hd ** -0.5, np.float32)])], axis=-1)
        a = g.op("Reshape", [g.op("Transpose", [g.op("MatMul", [att, v])], perm=[0, 2, 1, 3]), g.const([0, 0, dim])])
        x = g.op("Add", [x, g.op("Mul", [linear(g, a, dim, dim), g.weight((dim,), 1)])])
        h = linear(g, layer_norm(g, x, dim), dim, 4 * dim)
        h = g.op("Mul", [g.op("Mul", [h, g.const(0.5, np.float32)]),
                         g.op("Add", [g.const(1.0, np.float32), g.op("Erf", [g.op("Div", [h, g.const(2 ** 0.5, np.float32)])])])])
        x = g.op("Add", [x, g.op("Mul", [linear(g, h, 4 * dim, dim), g.weight((dim,), 1)])])
    g.nodes.append(helper.make_node("Identity", [layer_norm(g, x, dim)], ["last_hidden_state"]))
    return ([vi("pixel_values", ["batch_size", "num_channels", "height", "width"])],
            [vi("last_hidden_state", ["batch_size", tokens, dim])])


def relu(g, x):
    return g.op("Relu", [x])


def plain_conv(g, x, cin, cout, k, s=1, groups=1):
    """Convolution with bias (batch norm folded in), no activation."""
    w = g.weight((cout, cin // groups, k, k), cin // groups * k * k)
    b = g.weight((cout,), cin // groups * k * k)
    return g.op("Conv", [x, w, b], kernel_shape=[k, k], strides=[s, s], pads=[k // 2] * 4, group=groups)


def basic_block(g, x, cin, cout, s):
    y = plain_conv(g, relu(g, plain_conv(g, x, cin, cout, 3, s)), cout, cout, 3)
    short = x if s == 1 and cin == cout else plain_conv(g, x, cin, cout, 1, s)
    return relu(g, g.op("Add", [y, short]))


def face_heads(g, feats, cin, hidden, stacks, per_cell, batch_outputs):
    """Per stride: stacked 3 x 3 convolutions shared by score, box and
    landmark branches; outputs [cells x per_cell, n] per branch."""
    scores, boxes, points = [], [], []
    for f in feats:
        h = f
        c = cin
        for _ in range(stacks):
            h = relu(g, plain_conv(g, h, c, hidden, 3))
            c = hidden
        for outs, n in ((scores, 1), (boxes, 4), (points, 10)):
            y = plain_conv(g, h, hidden, per_cell * n, 1)
            if n == 1:
                # Few cells of a real picture hold a face: scores stay low.
                y = g.op("Sigmoid", [g.op("Sub", [g.op("Mul", [y, g.const([0.01], np.float32)]),
                                                  g.const([8.0], np.float32)])])
            y = g.op("Transpose", [y], perm=[0, 2, 3, 1])
            outs.append(g.op("Reshape", [y, g.const(batch_outputs(n))]))
    return scores + boxes + points


def scrfd_10g(g):
    """SCRFD-10g with keypoints: a ResNet-style backbone (stages of 56, 88,
    88 and 224 channels), a 56-channel path aggregation neck and heads of
    three 80-channel 3 x 3 convolutions with two anchors per cell; input
    sides free ("?")."""
    x = relu(g, plain_conv(g, "input.1", 3, 28, 3, 2))
    x = relu(g, plain_conv(g, x, 28, 28, 3))
    x = relu(g, plain_conv(g, x, 28, 56, 3))
    x = g.op("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
    feats, cin = [], 56
    for cout, blocks, s in ((56, 3, 1), (88, 4, 2), (88, 2, 2), (224, 3, 2)):
        for i in range(blocks):
            x = basic_block(g, x, cin, cout, s if i == 0 else 1)
            cin = cout
        feats.append(x)
    c3, c4, c5 = [plain_conv(g, f, c, 56, 1) for f, c in zip(feats[1:], (88, 88, 224))]
    up = lambda t: g.op("Resize", [t, "", g.const([1, 1, 2, 2], np.float32)], mode="nearest")  # noqa: E731
    p4 = g.op("Add", [c4, up(c5)])
    p3 = g.op("Add", [c3, up(p4)])
    p3 = plain_conv(g, p3, 56, 56, 3)
    n4 = plain_conv(g, g.op("Add", [plain_conv(g, p3, 56, 56, 3, 2), p4]), 56, 56, 3)
    n5 = plain_conv(g, g.op("Add", [plain_conv(g, n4, 56, 56, 3, 2), c5]), 56, 56, 3)
    outs = face_heads(g, [p3, n4, n5], 56, 80, 3, 2, lambda n: [-1, n])
    for i, o in enumerate(outs):
        g.nodes.append(helper.make_node("Identity", [o], [f"out{i}"]))
    return [vi("input.1", [1, 3, "?", "?"])], [vi(f"out{i}", [f"n{i}", (1, 4, 10)[i // 3]]) for i in range(9)]


def yunet(g):
    """YuNet 2023mar: depthwise-separable convolutions of 16 to 64 channels
    at 640 x 640; class, objectness, box and landmark outputs per stride."""
    def sep(x, cin, cout):
        return relu(g, plain_conv(g, plain_conv(g, x, cin, cout, 1), cout, cout, 3, groups=cout))
    x = relu(g, plain_conv(g, "input", 3, 16, 3, 2))
    x = sep(x, 16, 16)
    x = g.op("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
    x = sep(sep(x, 16, 64), 64, 64)
    feats = []
    for _ in range(3):
        x = g.op("MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
        x = sep(sep(x, 64, 64), 64, 64)
        feats.append(x)
    # feats are at strides 8, 16 and 32.
    up = lambda t: g.op("Resize", [t, "", g.const([1, 1, 2, 2], np.float32)], mode="nearest")  # noqa: E731
    f16 = sep(g.op("Add", [feats[1], up(feats[2])]), 64, 64)
    f8 = sep(g.op("Add", [feats[0], up(f16)]), 64, 64)
    heads = [f8, f16, sep(feats[2], 64, 64)]
    cls, obj, box, kps = [], [], [], []
    for f in heads:
        h = sep(f, 64, 64)
        for outs, n, sig in ((cls, 1, True), (obj, 1, True), (box, 4, False), (kps, 10, False)):
            y = plain_conv(g, h, 64, n, 1)
            if sig:
                y = g.op("Sigmoid", [g.op("Sub", [g.op("Mul", [y, g.const([0.01], np.float32)]),
                                                  g.const([8.0], np.float32)])])
            y = g.op("Transpose", [y], perm=[0, 2, 3, 1])
            outs.append(g.op("Reshape", [y, g.const([1, -1, n])]))
    outs = cls + obj + box + kps
    for i, o in enumerate(outs):
        g.nodes.append(helper.make_node("Identity", [o], [f"out{i}"]))
    sizes = [(640 // s) ** 2 for s in (8, 16, 32)]
    return [vi("input", [1, 3, 640, 640])], [vi(f"out{i}", [1, sizes[i % 3], (1, 1, 4, 10)[i // 3]])
                                             for i in range(12)]


def ir101(g):
    """IR-101 face embedder at 112 x 112: improved residual blocks in stages
    of 3, 13, 30 and 3 (64 to 512 channels), then a 512-wide embedding."""
    x = g.op("PRelu", [plain_conv(g, "input", 3, 64, 3), g.weight((64, 1, 1), 64)])
    cin = 64
    for cout, blocks in ((64, 3), (128, 13), (256, 30), (512, 3)):
        for i in range(blocks):
            s = 2 if i == 0 else 1
            y = g.op("PRelu", [plain_conv(g, x, cin, cout, 3), g.weight((cout, 1, 1), cout)])
            y = plain_conv(g, y, cout, cout, 3, s)
            short = g.op("MaxPool", [x], kernel_shape=[1, 1], strides=[s, s]) if cin == cout else \
                plain_conv(g, x, cin, cout, 1, s)
            x = g.op("Add", [y, short])
            cin = cout
    flat = g.op("Flatten", [x], axis=1)
    y = g.op("Gemm", [flat, g.weight((512 * 7 * 7, 512), 512 * 7 * 7), g.weight((512,), 512)])
    g.nodes.append(helper.make_node("Identity", [y], ["embedding"]))
    return [vi("input", ["batch", 3, 112, 112])], [vi("embedding", ["batch", 512])]


ARCHITECTURES = {
    "yolox_s": yolox_s,
    "yolox_s_scene": yolox_s_scene,
    "rtmpose_t": rtmpose_t,
    "dinov2_s": vit_s14,
    "scrfd_10g": scrfd_10g,
    "yunet": yunet,
    "ir101": ir101,
}

if __name__ == "__main__":
    arch, path = sys.argv[1], sys.argv[2]
    g = Graph(seed=sum(map(ord, arch)))
    inputs, outputs = ARCHITECTURES[arch](g)
    onnx_graph.save(path, g.nodes, inputs, outputs, g.inits, arch)
    print(f"parameters {g.params}")
