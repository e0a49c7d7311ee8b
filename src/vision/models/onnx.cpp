#include "vision/models/onnx.h"

#include <algorithm>
#include <set>

#include "base/error.h"

namespace tavrel::vision::models {
namespace {

// NodeProto, GraphProto, AttributeProto, ValueInfoProto and type fields.
constexpr int64_t kNodeInput = 1, kNodeOutput = 2, kNodeName = 3, kNodeOp = 4, kNodeAttr = 5;
constexpr int64_t kGraphNode = 1, kGraphInit = 5, kGraphInput = 11, kGraphOutput = 12, kGraphValueInfo = 13;
constexpr int64_t kAttrName = 1, kAttrInt = 3, kAttrInts = 8;

}  // namespace

Node ParseNode(std::string_view bytes) {
  Node n;
  n.m = ParseMsg(bytes);
  bool has_name = false, has_op = false;
  for (const Field& f : n.m.f) {
    switch (f.num) {
      case kNodeInput: n.inputs.emplace_back(f.b); break;
      case kNodeOutput: n.outputs.emplace_back(f.b); break;
      case kNodeName:
        if (!has_name) n.name = f.b;
        has_name = true;
        break;
      case kNodeOp:
        if (!has_op) n.op = f.b;
        has_op = true;
        break;
      default: break;
    }
  }
  return n;
}

std::string Node::Encode() const {
  if (!dirty) return m.Encode();
  std::string out;
  size_t in = 0, outs = 0;
  for (const Field& f : m.f) {
    if (f.num == kNodeInput && f.wt == 2 && in < inputs.size()) {
      AppendField(out, Field{f.num, 2, 0, inputs[in++], nullptr});
    } else if (f.num == kNodeOutput && f.wt == 2 && outs < outputs.size()) {
      AppendField(out, Field{f.num, 2, 0, outputs[outs++], nullptr});
    } else {
      AppendField(out, f);
    }
  }
  return out;
}

Graph ParseGraph(std::string_view bytes) {
  Graph g;
  for (const Field& f : ParseMsg(bytes).f) {
    switch (f.num) {
      case kGraphNode: g.nodes.push_back(ParseNode(f.b)); break;
      case kGraphInit: g.inits.push_back(ParseMsg(f.b)); break;
      case kGraphInput:
        g.inputs.push_back(ParseMsg(f.b));
        g.m.f.push_back(f);
        break;
      case kGraphOutput:
        g.outputs.push_back(ParseMsg(f.b));
        g.m.f.push_back(f);
        break;
      case kGraphValueInfo: throw Error("fp16: graphs with value_info are not supported", "fp16");
      default: g.m.f.push_back(f);
    }
  }
  return g;
}

std::string Graph::Encode() const {
  std::string out;
  for (const Node& n : nodes) AppendField(out, Field::Bytes(kGraphNode, n.Encode()));
  for (const Field& f : m.f)
    if (f.num < kGraphInit) AppendField(out, f);
  for (const Msg& init : inits) AppendField(out, MsgField(kGraphInit, init));
  bool vi_written = false;
  auto write_vi = [&] {
    for (const Msg& v : vi) AppendField(out, MsgField(kGraphValueInfo, v));
    vi_written = true;
  };
  for (const Field& f : m.f) {
    if (f.num < kGraphInit) continue;
    if (f.num > kGraphValueInfo && !vi_written) write_vi();
    AppendField(out, f);
  }
  if (!vi_written) write_vi();
  return out;
}

void Graph::Sort() {
  std::set<std::string> pending;
  for (const Node& n : nodes) pending.insert(n.outputs.begin(), n.outputs.end());
  std::vector<Node> remaining = std::move(nodes), result;
  while (!pending.empty()) {
    auto ready = std::find_if(remaining.begin(), remaining.end(), [&](const Node& n) {
      return std::none_of(n.inputs.begin(), n.inputs.end(), [&](const std::string& in) { return pending.count(in) > 0; });
    });
    if (ready == remaining.end()) break;
    for (const std::string& out : ready->outputs) pending.erase(out);
    result.push_back(std::move(*ready));
    remaining.erase(ready);
  }
  for (Node& n : remaining) result.push_back(std::move(n));
  nodes = std::move(result);
}

std::optional<Msg> Attr(const Node& n, std::string_view name) {
  for (const Field& f : n.m.f) {
    if (f.num != kNodeAttr) continue;
    Msg attr;
    try {
      attr = ParseMsg(f.b);
    } catch (const Error&) {
      continue;  // unreadable: skipped
    }
    const int i = attr.Index(kAttrName);
    if (i >= 0 && attr.f[i].b == name) return attr;
  }
  return std::nullopt;
}

std::vector<int64_t> Ints(const Node& n, std::string_view name) {
  std::vector<int64_t> values;
  if (auto attr = Attr(n, name)) {
    for (const Field& f : attr->f)
      if (f.num == kAttrInts) values.push_back(static_cast<int64_t>(f.v));
  }
  return values;
}

int64_t Int(const Node& n, std::string_view name, int64_t def) {
  auto attr = Attr(n, name);
  if (!attr) return def;
  const int i = attr->Index(kAttrInt);
  return i >= 0 && attr->f[i].wt == 0 ? static_cast<int64_t>(attr->f[i].v) : def;
}

TensorType TensorTypeOf(const Msg& value_info) {
  TensorType t;
  const Msg type = ParsePartial(value_info.Text(2));
  const Msg tensor = ParsePartial(type.Text(1));
  if (int i = tensor.Index(1); i >= 0 && tensor.f[i].wt == 0) t.elem = static_cast<int64_t>(tensor.f[i].v);
  const int s = tensor.Index(2);
  if (s < 0) return t;
  t.known = true;
  for (const Field& d : ParsePartial(tensor.f[s].b).f) {
    if (d.num != 1) continue;
    const Msg dim = ParsePartial(d.b);
    if (int v = dim.Index(1); v >= 0 && dim.f[v].wt == 0) {
      t.shape.push_back({static_cast<int64_t>(dim.f[v].v), ""});
    } else if (int p = dim.Index(2); p >= 0) {
      t.shape.push_back({0, std::string(dim.f[p].b)});
    } else {
      t.shape.push_back({0, ""});
    }
  }
  return t;
}

Msg ValueInfo(std::string_view name, int64_t elem, const std::vector<Dim>& shape, bool known) {
  Msg tensor;
  tensor.f.push_back(Field::Varint(1, static_cast<uint64_t>(elem)));
  if (known) {
    Msg dims;
    for (const Dim& d : shape) {
      Msg dim;
      dim.f.push_back(d.sym.empty() ? Field::Varint(1, static_cast<uint64_t>(d.v)) : Field::Bytes(2, d.sym));
      dims.f.push_back(MsgField(1, dim));
    }
    tensor.f.push_back(MsgField(2, dims));
  }
  Msg type;
  type.f.push_back(MsgField(1, tensor));
  Msg vi;
  vi.f.push_back(Field::Bytes(1, std::string(name)));
  vi.f.push_back(MsgField(2, type));
  return vi;
}

}  // namespace tavrel::vision::models
