"""The float16 conversion's independent checks with python3-onnx.

make <out.onnx>: writes a small float32 face-embedding-like network (Conv,
BatchNormalization, PRelu, MaxPool, the flatten pattern, Gemm).
check <fp16.onnx>: runs onnx's checker (with its shape inference) on the
converted model and prints the element types of its interface and weights."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(7)


def arr(name, shape, scale=0.5):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def make(path):
    nodes = [
        helper.make_node("Conv", ["data", "w", "b"], ["c"], name="conv", pads=[1, 1, 1, 1], strides=[2, 2]),
        helper.make_node("BatchNormalization", ["c", "scale", "bias", "mean", "var"], ["bn"], name="bn"),
        helper.make_node("PRelu", ["bn", "slope"], ["pr"], name="prelu"),
        helper.make_node("MaxPool", ["pr"], ["mp"], name="pool", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Add", ["mp", "shift"], ["sum"], name="add"),
        helper.make_node("Shape", ["sum"], ["shp"], name="shape"),
        helper.make_node("Gather", ["shp", "zero"], ["n"], name="gather", axis=0),
        helper.make_node("Unsqueeze", ["n", "axes"], ["n1"], name="unsqueeze"),
        helper.make_node("Constant", [], ["m1"], name="minus1",
                         value=numpy_helper.from_array(np.array([-1], dtype=np.int64))),
        helper.make_node("Concat", ["n1", "m1"], ["target"], name="concat", axis=0),
        helper.make_node("Reshape", ["sum", "target"], ["flat"], name="flatten"),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["embedding"], name="fc", transB=1),
    ]
    inits = [
        arr("w", (4, 3, 3, 3)), arr("b", (4,)), arr("scale", (4,)), arr("bias", (4,)), arr("mean", (4,)),
        numpy_helper.from_array(np.abs(rng.standard_normal(4)).astype(np.float32) + 0.5, "var"),
        arr("slope", (4, 1, 1)),
        arr("shift", (1, 4, 1, 1)),
        numpy_helper.from_array(np.array(0, dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "axes"),
        arr("fc_w", (5, 16)), arr("fc_b", (5,)),
    ]
    graph = helper.make_graph(nodes, "embed",
                              [helper.make_tensor_value_info("data", TensorProto.FLOAT, ["N", 3, 8, 8])],
                              [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 5])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)


def check(path):
    model = onnx.load(path)
    onnx.checker.check_model(model, full_check=True)
    g = model.graph
    print("inputs", [i.type.tensor_type.elem_type for i in g.input])
    print("outputs", [o.type.tensor_type.elem_type for o in g.output])
    print("inits", sorted({t.data_type for t in g.initializer}))
    print("casts", [n.name for n in g.node if n.op_type == "Cast"])


{"make": make, "check": check}[sys.argv[1]](sys.argv[2])
