"""The one python3-onnx model writer of the vision tests and benchmarks.
A package's model script imports it with
    sys.path.insert(0, "<src>/vision/runtime/testdata"); import onnx_graph
and writes its models with save()."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F = TensorProto.FLOAT


def vi(name, shape, elem=F):
    """A graph input or output; a text in shape is a free dimension."""
    return helper.make_tensor_value_info(name, elem, shape)


class Builder:
    """A graph's nodes and constants as they are added; every helper returns
    its output's name."""

    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def name(self, kind):
        self.n += 1
        return f"{kind}{self.n}"

    def const(self, values, dtype=np.int64):
        t = self.name("c")
        self.inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), t))
        return t

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


def save(path, nodes, inputs, outputs, inits=(), name="graph"):
    """Checks the graph and writes it (opset 13, IR 8) to path."""
    graph = helper.make_graph(nodes, name, inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)
