#include "vision/models/fp16.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "base/error.h"
#include "vision/models/shapes.h"

namespace tavrel::vision::models {
namespace {

constexpr int64_t kModelGraph = 7;
constexpr int64_t kNodeAttr = 5;
constexpr int64_t kAttrTensor = 5;
constexpr int64_t kDataType = 2, kFloatData = 4, kRawData = 9;

bool IsFloat32Tensor(const Msg& t) {
  const int i = t.Index(kDataType);
  return i >= 0 && t.f[i].wt == 0 && t.f[i].v == static_cast<uint64_t>(kFloat32);
}

// A value info copied with a new name and element type; the shape is kept.
Msg Renamed(const Msg& value_info, const std::string& name, int64_t elem) {
  Msg vi = value_info;
  vi.Set(Field::Bytes(1, name));
  Msg type = ParseMsg(vi.Text(2));
  Msg tensor = ParseMsg(type.Text(1));
  tensor.Set(Field::Varint(1, static_cast<uint64_t>(elem)));
  type.Set(MsgField(1, tensor));
  vi.Set(MsgField(2, type));
  return vi;
}

[[noreturn]] void Fail(const char* text) { throw Error(text, "fp16"); }

void CastInputs(Graph& g) {
  std::vector<Node> casts;
  const size_t model_nodes = g.nodes.size();
  for (const Msg& in : g.inputs) {
    if (TensorTypeOf(in).elem != kFloat32) continue;
    const std::string x(in.Text(1));
    for (size_t i = 0; i < model_nodes; ++i) {
      Node& n = g.nodes[i];
      if (std::find(n.inputs.begin(), n.inputs.end(), x) == n.inputs.end()) continue;
      const std::string cast = x + "_cast_to_" + n.name;
      casts.push_back(CastNode({x}, {cast}, cast, kFloat16));
      g.vi.push_back(Renamed(in, cast, kFloat16));
      std::replace(n.inputs.begin(), n.inputs.end(), x, cast);
      n.dirty = true;
    }
  }
  for (Node& c : casts) g.nodes.push_back(std::move(c));
}

void ConvertAttributes(Graph& g) {
  for (Node& n : g.nodes) {
    bool converted = false;
    for (Field& f : n.m.f) {
      if (f.num != kNodeAttr) continue;
      Msg attr = ParseMsg(f.b);
      const int ti = attr.Index(kAttrTensor);
      if (ti < 0) continue;
      Msg tensor = ParseMsg(attr.f[ti].b);
      if (!IsFloat32Tensor(tensor)) continue;
      TensorToFP16(tensor);
      attr.f[ti] = MsgField(kAttrTensor, tensor);
      f = MsgField(kNodeAttr, attr);
      converted = true;
    }
    if (converted && n.dirty) Fail("fp16: node both renamed and converted");
  }
}

void CastOutputs(Graph& g) {
  for (const Msg& out : g.outputs) {
    if (TensorTypeOf(out).elem != kFloat32) continue;
    const std::string y(out.Text(1));
    const size_t count = g.nodes.size();
    for (size_t i = 0; i < count; ++i) {
      for (size_t k = 0; k < g.nodes[i].outputs.size(); ++k) {
        if (g.nodes[i].outputs[k] != y) continue;
        const std::string cast = g.nodes[i].name + "_cast_to_" + y;
        g.nodes.push_back(CastNode({cast}, {y}, cast, kFloat32));  // may move the nodes
        g.vi.push_back(Renamed(out, cast, kFloat16));
        g.nodes[i].outputs[k] = cast;
        g.nodes[i].dirty = true;
      }
    }
  }
}

}  // namespace

Node CastNode(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
              const std::string& name, int64_t to) {
  Node n;
  for (const auto& in : inputs) n.m.f.push_back(Field::Bytes(1, in));
  for (const auto& out : outputs) n.m.f.push_back(Field::Bytes(2, out));
  n.m.f.push_back(Field::Bytes(3, name));
  n.m.f.push_back(Field::Bytes(4, "Cast"));
  Msg attr;
  attr.f.push_back(Field::Bytes(1, "to"));
  attr.f.push_back(Field::Varint(3, static_cast<uint64_t>(to)));
  attr.f.push_back(Field::Varint(20, 2));  // an integer attribute
  n.m.f.push_back(MsgField(kNodeAttr, attr));
  n.name = name;
  n.op = "Cast";
  n.inputs = inputs;
  n.outputs = outputs;
  return n;
}

float ClampFP16(float x) {
  constexpr float kMin = 1e-7f, kMax = 10000.0f;
  if (x > 0 && x < kMin) return kMin;
  if (x < 0 && x > -kMin) return -kMin;
  if (x > kMax && !std::isinf(x)) return kMax;
  if (x < -kMax && !std::isinf(x)) return -kMax;
  return x;
}

uint16_t Float32ToFloat16(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int e = static_cast<int>((bits >> 23) & 0xff);
  const uint32_t m = bits & 0x7fffff;
  if (e == 255) {
    if (m == 0) return sign | 0x7c00;
    const auto payload = static_cast<uint16_t>(m >> 13);
    return payload == 0 ? (sign | 0x7c01) : (sign | 0x7c00 | payload);
  }
  if (e == 0 && m == 0) return sign;
  const int he = e - 112;
  if (he >= 31) return sign | 0x7c00;
  if (he >= 1) {
    uint32_t h = (static_cast<uint32_t>(he) << 10) | (m >> 13);
    const uint32_t dropped = m & 0x1fff;
    if (dropped > 0x1000 || (dropped == 0x1000 && (h & 1))) ++h;  // may carry up to infinity
    return static_cast<uint16_t>(sign | h);
  }
  if (he < -10) return sign;
  const uint32_t f = m | 0x800000;
  const int s = 126 - e;
  uint32_t h = f >> s;
  const uint32_t dropped = f & ((1u << s) - 1);
  const uint32_t half = 1u << (s - 1);
  if (dropped > half || (dropped == half && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

void TensorToFP16(Msg& t) {
  const int raw = t.Index(kRawData);
  if (raw < 0 || t.Index(kFloatData) >= 0) Fail("fp16: only tensors with raw_data are supported");
  const std::string_view in = t.f[raw].b;
  std::string out(in.size() / 2, '\0');
  for (size_t i = 0; i < in.size() / 4; ++i) {
    float v;
    std::memcpy(&v, in.data() + 4 * i, 4);  // little-endian host
    const uint16_t h = Float32ToFloat16(ClampFP16(v));
    out[2 * i] = static_cast<char>(h & 0xff);
    out[2 * i + 1] = static_cast<char>(h >> 8);
  }
  t.Set(Field::Varint(kDataType, static_cast<uint64_t>(kFloat16)));
  t.f[t.Index(kRawData)] = Field::Bytes(kRawData, std::move(out));
}

void Convert(Graph& g) {
  CastInputs(g);
  ConvertAttributes(g);
  for (Msg& v : g.vi) {
    if (TensorTypeOf(v).elem == kFloat32) v = Renamed(v, std::string(v.Text(1)), kFloat16);
  }
  for (Msg& init : g.inits) {
    if (IsFloat32Tensor(init)) TensorToFP16(init);
  }
  CastOutputs(g);
  g.Sort();
  std::set<std::string> cast_outputs;
  for (const Node& n : g.nodes)
    if (n.op == "Cast") cast_outputs.insert(n.outputs.begin(), n.outputs.end());
  for (const Node& n : g.nodes) {
    if (n.op == "Cast" && !n.inputs.empty() && cast_outputs.count(n.inputs[0])) {
      Fail("fp16: Cast after Cast is not supported");
    }
  }
}

std::string ConvertFP16(std::string_view model) {
  Msg m = ParseMsg(model);
  const int gi = m.Index(kModelGraph);
  if (gi < 0) Fail("fp16: model has no graph");
  Graph g = ParseGraph(m.f[gi].b);
  InferShapes(g);
  Convert(g);
  m.f[gi] = Field::Bytes(kModelGraph, g.Encode());
  return m.Encode();
}

}  // namespace tavrel::vision::models
