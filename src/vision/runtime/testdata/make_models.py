"""Writes the tiny models the runtime tests run, built with python3-onnx
(an independent ONNX writer). Usage: make_models.py <out dir>"""
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import onnx_graph
from onnx_graph import vi

out = sys.argv[1]


def save(name, nodes, inputs, outputs, inits=()):
    onnx_graph.save(f"{out}/{name}.onnx", nodes, inputs, outputs, inits, name)


bias = numpy_helper.from_array(np.array([[1, 2, 3]], dtype=np.float32), "bias")
# y = x + [1 2 3] with a free batch dimension: batches work.
save("add", [helper.make_node("Add", ["x", "bias"], ["y"], name="add")],
     [vi("x", ["batch", 3])], [vi("y", ["batch", 3])], [bias])
# The same with a fixed batch of 1.
save("fixed", [helper.make_node("Add", ["x", "bias"], ["y"], name="add")],
     [vi("x", [1, 3])], [vi("y", [1, 3])], [bias])
# Output without a batch dimension: batches give a wrong output shape.
save("sum", [helper.make_node("ReduceSum", ["x"], ["y"], keepdims=0, name="sum")],
     [vi("x", ["batch", 3])], [vi("y", [])])
# Two inputs.
save("two_in", [helper.make_node("Add", ["a", "b"], ["y"], name="add")],
     [vi("a", [2]), vi("b", [2])], [vi("y", [2])])
# An int64 output.
save("int_out", [helper.make_node("Cast", ["x"], ["y"], to=TensorProto.INT64, name="cast")],
     [vi("x", ["batch", 3])], [vi("y", ["batch", 3], TensorProto.INT64)])
# An output with a zero dimension.
starts = numpy_helper.from_array(np.array([0], dtype=np.int64), "starts")
ends = numpy_helper.from_array(np.array([0], dtype=np.int64), "ends")
axes = numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")
save("empty_out", [helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["y"], name="slice")],
     [vi("x", ["batch", 3])], [vi("y", ["batch", 0])], [starts, ends, axes])
# Runs only with a batch of 1, declared with a free batch dimension.
one = numpy_helper.from_array(np.array([1, 3], dtype=np.int64), "one")
save("only_one", [helper.make_node("Reshape", ["x", "one"], ["y"], name="reshape")],
     [vi("x", ["batch", 3])], [vi("y", [1, 3])], [one])
# Runs only with a batch of 2.
two = numpy_helper.from_array(np.array([2, 3], dtype=np.int64), "two")
save("only_two", [helper.make_node("Reshape", ["x", "two"], ["y"], name="reshape")],
     [vi("x", ["batch", 3])], [vi("y", [2, 3])], [two])
# A dynamic item dimension, which the batcher cannot take.
save("free_item", [helper.make_node("Relu", ["x"], ["y"], name="relu")],
     [vi("x", ["batch", "width"])], [vi("y", ["batch", "width"])])
# Looks up rows of a table by the item's value: an out-of-range value fails
# the run, as data-dependent failures do.
table = numpy_helper.from_array(np.arange(8, dtype=np.float32).reshape(4, 2), "table")
save("lookup", [helper.make_node("Cast", ["x"], ["idx"], to=TensorProto.INT64, name="cast"),
                helper.make_node("Gather", ["table", "idx"], ["y"], axis=0, name="gather")],
     [vi("x", ["batch", 1])], [vi("y", ["batch", 1, 2])], [table])
# Keeps the first two rows: batches of up to 2 work, larger ones give an
# output that is not per-image while each item alone still runs.
first = numpy_helper.from_array(np.array([0], dtype=np.int64), "first")
upto = numpy_helper.from_array(np.array([2], dtype=np.int64), "upto")
rows = numpy_helper.from_array(np.array([0], dtype=np.int64), "rows")
save("first_two", [helper.make_node("Slice", ["x", "first", "upto", "rows"], ["y"], name="slice")],
     [vi("x", ["batch", 3])], [vi("y", ["kept", 3])], [first, upto, rows])
# Adds a 1024-value bias (4 KiB, so an optimised copy keeps it in its
# weights file): y = x + 0, 1, 2, ...
bias = numpy_helper.from_array(np.arange(1024, dtype=np.float32).reshape(1, 1024), "bias")
save("big_bias", [helper.make_node("Add", ["x", "bias"], ["y"], name="add")],
     [vi("x", ["batch", 1024])], [vi("y", ["batch", 1024])], [bias])
# Spreads one value over a 4096 x 4096 intermediate (64 MiB) and sums it:
# a run needs far more memory than the model holds.
wide = numpy_helper.from_array(np.array([4096, 4096], dtype=np.int64), "wide")
save("wide_middle", [helper.make_node("Expand", ["x", "wide"], ["big"], name="expand"),
                     helper.make_node("ReduceSum", ["big"], ["y"], keepdims=0, name="sum")],
     [vi("x", [1, 1])], [vi("y", [])], [wide])
