// The few ONNX messages the float16 converter reads and rewrites: nodes,
// graphs, tensor types and value infos, over the raw fields of wire.h.
// Everything else in a model passes through untouched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vision/models/wire.h"

namespace tavrel::vision::models {

// ONNX element types used here.
inline constexpr int64_t kFloat32 = 1;
inline constexpr int64_t kInt64 = 7;
inline constexpr int64_t kFloat16 = 10;

struct Node {
  Msg m;  // every field as read
  std::string name, op;
  std::vector<std::string> inputs, outputs;
  bool dirty = false;  // an input or output name was replaced

  // The node's bytes; when dirty, the k-th input and output fields carry the
  // k-th names, every field staying where it was.
  std::string Encode() const;
};

struct Dim {
  int64_t v = 0;
  std::string sym;  // symbolic name; "" when concrete
  bool operator==(const Dim&) const = default;
};

struct TensorType {
  int64_t elem = 0;
  std::vector<Dim> shape;
  bool known = false;
};

struct Graph {
  Msg m;  // every field but nodes and initializers, in wire order
  std::vector<Node> nodes;
  std::vector<Msg> inits;
  std::map<std::string, TensorType> types;
  std::map<std::string, std::vector<int64_t>> consts;
  std::vector<Msg> vi;  // value infos to write
  int unk = 0;          // counter of fresh symbolic dimensions
  std::vector<Msg> inputs, outputs;  // for reading only

  // Nodes, kept fields below 5, initializers, kept fields from 5 on with the
  // value infos before the first field numbered above 13.
  std::string Encode() const;
  // Topological order; ties keep the current order, unplaceable nodes go last.
  void Sort();
};

Node ParseNode(std::string_view bytes);
// Throws "fp16: graphs with value_info are not supported" for graphs that
// carry value infos.
Graph ParseGraph(std::string_view bytes);
// The fields would point into a temporary.
Node ParseNode(std::string&&) = delete;
Graph ParseGraph(std::string&&) = delete;

// The node's first attribute named `name` (unparsable attributes skipped).
std::optional<Msg> Attr(const Node& n, std::string_view name);
std::vector<int64_t> Ints(const Node& n, std::string_view name);
int64_t Int(const Node& n, std::string_view name, int64_t def);

// Reads a ValueInfoProto's type; nested read errors are ignored.
TensorType TensorTypeOf(const Msg& value_info);
Msg ValueInfo(std::string_view name, int64_t elem, const std::vector<Dim>& shape, bool known);

}  // namespace tavrel::vision::models
