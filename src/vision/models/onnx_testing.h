// Test helpers: small ONNX graphs written field by field. Tests only.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vision/models/onnx.h"

namespace tavrel::vision::models::testing {

struct AttrSpec {
  std::string name;
  std::vector<int64_t> ints{};
  std::optional<int64_t> i{};
  std::string s{};
  std::optional<Msg> t{};
};

inline Msg AttrMsg(const AttrSpec& a) {
  Msg m;
  m.f.push_back(Field::Bytes(1, a.name));
  if (a.i) m.f.push_back(Field::Varint(3, static_cast<uint64_t>(*a.i)));
  if (!a.s.empty()) m.f.push_back(Field::Bytes(4, a.s));
  if (a.t) m.f.push_back(MsgField(5, *a.t));
  for (int64_t v : a.ints) m.f.push_back(Field::Varint(8, static_cast<uint64_t>(v)));
  return m;
}

inline Msg NodeMsg(const std::string& op, const std::string& name, const std::vector<std::string>& in,
                   const std::vector<std::string>& out, const std::vector<AttrSpec>& attrs = {}) {
  Msg m;
  for (const auto& s : in) m.f.push_back(Field::Bytes(1, s));
  for (const auto& s : out) m.f.push_back(Field::Bytes(2, s));
  m.f.push_back(Field::Bytes(3, name));
  m.f.push_back(Field::Bytes(4, op));
  for (const auto& a : attrs) m.f.push_back(MsgField(5, AttrMsg(a)));
  return m;
}

// A tensor with raw_data: float32 values or int64 values.
inline Msg FloatTensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
  Msg m;
  for (int64_t d : dims) m.f.push_back(Field::Varint(1, static_cast<uint64_t>(d)));
  m.f.push_back(Field::Varint(2, kFloat32));
  m.f.push_back(Field::Bytes(8, name));
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  m.f.push_back(Field::Bytes(9, raw));
  return m;
}
inline Msg Int64Tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<int64_t>& values) {
  Msg m;
  for (int64_t d : dims) m.f.push_back(Field::Varint(1, static_cast<uint64_t>(d)));
  m.f.push_back(Field::Varint(2, kInt64));
  m.f.push_back(Field::Bytes(8, name));
  std::string raw(values.size() * 8, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  m.f.push_back(Field::Bytes(9, raw));
  return m;
}

// Dims: a number is concrete, a text symbolic.
inline Dim D(int64_t v) { return {v, ""}; }
inline Dim S(const std::string& s) { return {0, s}; }

struct GraphSpec {
  std::vector<Msg> nodes;
  std::vector<Msg> inputs;
  std::vector<Msg> outputs;
  std::vector<Msg> inits{};
};

inline std::string GraphBytes(const GraphSpec& g) {
  Msg m;
  for (const auto& n : g.nodes) m.f.push_back(MsgField(1, n));
  m.f.push_back(Field::Bytes(2, "g"));
  for (const auto& t : g.inits) m.f.push_back(MsgField(5, t));
  for (const auto& v : g.inputs) m.f.push_back(MsgField(11, v));
  for (const auto& v : g.outputs) m.f.push_back(MsgField(12, v));
  return m.Encode();
}

// A whole model: ir_version 8, opset 13, the graph.
inline std::string ModelBytes(const GraphSpec& g) {
  Msg opset;
  opset.f.push_back(Field::Bytes(1, ""));
  opset.f.push_back(Field::Varint(2, 13));
  Msg m;
  m.f.push_back(Field::Varint(1, 8));
  m.f.push_back(Field::Bytes(2, "test"));
  m.f.push_back(Field::Bytes(7, GraphBytes(g)));
  m.f.push_back(MsgField(8, opset));
  return m.Encode();
}

}  // namespace tavrel::vision::models::testing
