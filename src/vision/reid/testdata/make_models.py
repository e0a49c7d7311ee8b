"""Writes the embedder's test models with python3-onnx. Usage:
make_models.py <models dir>

Every model stands in for the catalogue's dinov2_s under its file name,
dinov2_small.onnx: the good one in the directory itself, each variant in a
subdirectory named after it, so the tests open them with models::Path as
production does. Inputs carry the four named free dimensions the embedder
fixes. The good model's patch tokens are its own input, reshaped to
[1, 196, 384], behind their mean as the class token: [1, 197, 384].

pool_expected.txt holds numpy's pooling (in float64) of the tokens that
fails_bright answers for a dark picture: an oracle for the embedder's."""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../runtime/testdata"))
import onnx_graph  # noqa: E402
from onnx_graph import vi  # noqa: E402

out = sys.argv[1]
FILE = "dinov2_small.onnx"
FREE = ["batch_size", "num_channels", "height", "width"]


def init(name, values):
    return numpy_helper.from_array(np.asarray(values), name)


def save(variant, nodes, output_shape, inits=(), input_shape=FREE):
    d = os.path.join(out, variant)
    os.makedirs(d, exist_ok=True)
    onnx_graph.save(os.path.join(d, FILE), nodes, [vi("pixel_values", input_shape)],
                    [vi("last_hidden_state", output_shape)], list(inits), "reid")


tokens = [helper.make_node("Reshape", ["pixel_values", "patches_shape"], ["patches"]),
          helper.make_node("ReduceMean", ["patches"], ["cls"], axes=[1], keepdims=1)]
shape = init("patches_shape", np.array([1, 196, 384], np.int64))
save("", tokens + [helper.make_node("Concat", ["cls", "patches"], ["last_hidden_state"], axis=1)],
     ["batch_size", "tokens", 384], [shape])
# Only the class token.
save("class_only", tokens + [helper.make_node("Identity", ["cls"], ["last_hidden_state"])],
     ["batch_size", 1, 384], [shape])
# Tokens of 383 values.
save("narrow_tokens", tokens + [
    helper.make_node("Concat", ["cls", "patches"], ["all"], axis=1),
    helper.make_node("Slice", ["all", "s", "e", "ax"], ["last_hidden_state"])],
    ["batch_size", "tokens", 383],
    [shape, init("s", np.array([0], np.int64)), init("e", np.array([383], np.int64)),
     init("ax", np.array([2], np.int64))])
# All-zero tokens.
save("zeros", tokens + [
    helper.make_node("Concat", ["cls", "patches"], ["all"], axis=1),
    helper.make_node("Mul", ["all", "zero"], ["last_hidden_state"])],
    ["batch_size", "tokens", 384], [shape, init("zero", np.float32(0))])
# A fixed square input: the embedder's 224 x 112 input does not fit.
save("square", [helper.make_node("Reshape", ["pixel_values", "sq_shape"], ["patches"]), tokens[1],
                helper.make_node("Concat", ["cls", "patches"], ["last_hidden_state"], axis=1)],
     [1, 393, 384], [init("sq_shape", np.array([1, 392, 384], np.int64))], input_shape=[1, 3, 224, 224])

# fails_bright: tokens looked up by the input's largest value cast to an
# integer; a white crop (2.64 after normalisation) indexes past the two
# tables and the run fails.
rng = np.random.default_rng(67)
table = rng.standard_normal((2, 197, 384)).astype(np.float32)
save("fails_bright", [helper.make_node("ReduceMax", ["pixel_values"], ["top"], keepdims=0),
                      helper.make_node("Cast", ["top"], ["idx"], to=TensorProto.INT64),
                      helper.make_node("Gather", ["table", "idx"], ["t"], axis=0),
                      helper.make_node("Unsqueeze", ["t", "axis0"], ["last_hidden_state"])],
     [1, 197, 384], [init("table", table), init("axis0", np.array([0], np.int64))])


def unit(v):
    s = float(np.sum(v.astype(np.float64) ** 2))
    return v if s == 0 else v / np.sqrt(s)


# A dark picture normalises below 0 everywhere: its largest value casts to 0.
t = table[0].astype(np.float64)
pooled = unit(np.concatenate([unit(t[0]), unit(t[1:].sum(axis=0))]))
np.savetxt(os.path.join(out, "pool_expected.txt"), pooled, fmt="%.17g")
