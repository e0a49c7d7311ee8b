"""The one python3-onnx model writer of the vision tests and benchmarks.
A package's model script imports it with
    sys.path.insert(0, "<src>/vision/runtime/testdata"); import onnx_graph
and writes its models with save()."""
import onnx
from onnx import TensorProto, helper

F = TensorProto.FLOAT


def vi(name, shape, elem=F):
    """A graph input or output; a text in shape is a free dimension."""
    return helper.make_tensor_value_info(name, elem, shape)


def save(path, nodes, inputs, outputs, inits=(), name="graph"):
    """Checks the graph and writes it (opset 13, IR 8) to path."""
    graph = helper.make_graph(nodes, name, inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)
