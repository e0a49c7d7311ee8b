#include "vision/models/shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "base/error.h"

namespace tavrel::vision::models {
namespace {

// TensorProto fields.
constexpr int64_t kDims = 1, kDataType = 2, kTensorName = 8, kRawData = 9;

// A rule failure; wrapped with the node's op type and name by InferShapes.
[[noreturn]] void Fail(const std::string& text) { throw Error(text, "fp16"); }

int64_t VarintOr0(const Msg& m, int64_t num) {
  const int i = m.Index(num);
  return i >= 0 && m.f[i].wt == 0 ? static_cast<int64_t>(m.f[i].v) : 0;
}

std::vector<int64_t> Int64s(std::string_view raw) {
  std::vector<int64_t> values(raw.size() / 8);
  if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * 8);  // little-endian host
  return values;
}

// An initializer's or Constant's type: its data type and concrete dims.
TensorType TensorProtoType(const Msg& t) {
  TensorType type{.elem = VarintOr0(t, kDataType), .shape = {}, .known = true};
  for (const Field& f : t.f)
    if (f.num == kDims) type.shape.push_back({static_cast<int64_t>(f.v), ""});
  return type;
}

// a + b, refusing sizes past 64 bits (model files are outside input).
int64_t Sum(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) Fail("dimension overflow");
  return r;
}
int64_t Product(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) Fail("dimension overflow");
  return r;
}

// The most dimensions a computed shape may have.
constexpr int64_t kMaxRank = 64;

class Inferrer {
 public:
  explicit Inferrer(Graph& g) : g_(g) {}

  std::vector<TensorType> Infer(const Node& n) {
    const std::string& op = n.op;
    if (op == "Add" || op == "PRelu") return {Broadcast(In(n, 0), In(n, 1))};
    if (op == "BatchNormalization") return {In(n, 0)};
    if (op == "Gemm") return {Gemm(n)};
    if (op == "Conv" || op == "MaxPool") return ConvPool(n);
    if (op == "Shape") return {ShapeOf(n)};
    if (op == "Concat") return {Concat(n)};
    if (op == "Gather") return {Gather(n)};
    if (op == "Reshape") return {Reshape(n)};
    if (op == "Constant") return {Constant(n)};
    if (op == "Unsqueeze") return {Unsqueeze(n)};
    Fail(fmt::format("no shape inference for {}", op));
  }

 private:
  const TensorType& In(const Node& n, size_t i) {
    if (i >= n.inputs.size()) Fail("missing input");
    auto it = g_.types.find(n.inputs[i]);
    if (it == g_.types.end() || !it->second.known) Fail(fmt::format("input {} has no shape", n.inputs[i]));
    return it->second;
  }

  Dim Fresh() { return {0, fmt::format("unk__{}", g_.unk++)}; }

  static size_t Axis(int64_t axis, size_t rank, const char* what) {
    if (axis < 0) axis += static_cast<int64_t>(rank);
    if (axis < 0 || axis >= static_cast<int64_t>(rank)) Fail(fmt::format("{} axis out of range", what));
    return static_cast<size_t>(axis);
  }

  TensorType Gemm(const Node& n) {
    const TensorType& a = In(n, 0);
    const TensorType& b = In(n, 1);
    if (a.shape.size() < 2 || b.shape.size() < 2) Fail("Gemm needs inputs of rank 2");
    const bool ta = Int(n, "transA", 0) != 0, tb = Int(n, "transB", 0) != 0;
    return {a.elem, {a.shape[ta ? 1 : 0], b.shape[tb ? 0 : 1]}, true};
  }

  std::vector<TensorType> ConvPool(const Node& n) {
    const bool conv = n.op == "Conv";
    const TensorType x = In(n, 0);
    if (x.shape.size() != 4) Fail("only 2-D convolution and pooling");
    if (auto pad = Attr(n, "auto_pad")) {
      const std::string_view s = pad->Text(4);
      if (!s.empty() && s != "NOTSET") Fail("auto_pad not supported");
    }
    std::vector<int64_t> kernel = Ints(n, "kernel_shape");
    Dim c = x.shape[1];
    if (conv) {
      const TensorType& w = In(n, 1);
      if (w.shape.empty()) Fail("convolution weight has no dimensions");
      c = w.shape[0];
      if (kernel.empty()) {
        if (w.shape.size() < 4) Fail("convolution weight needs rank 4 without kernel_shape");
        kernel = {w.shape[2].v, w.shape[3].v};
      }
    } else if (Int(n, "ceil_mode", 0) != 0) {
      Fail("ceil_mode not supported");
    }
    std::vector<int64_t> strides = Ints(n, "strides"), pads = Ints(n, "pads"), dil = Ints(n, "dilations");
    if (strides.empty()) strides = {1, 1};
    if (pads.empty()) pads = {0, 0, 0, 0};
    if (dil.empty()) dil = {1, 1};
    if (kernel.size() < 2 || strides.size() < 2 || dil.size() < 2 || pads.size() < 4) {
      Fail("kernel, strides, dilations or pads too short");
    }
    if (strides[0] == 0 || strides[1] == 0) Fail("stride of 0");
    TensorType out{x.elem, {x.shape[0], c}, true};
    for (int i = 0; i < 2; ++i) {
      const Dim& d = x.shape[2 + i];
      if (!d.sym.empty()) {
        out.shape.push_back(Fresh());
      } else {
        const int64_t span = Sum(Product(dil[i], Sum(kernel[i], -1)), 1);
        const int64_t room = Sum(Sum(Sum(d.v, pads[i]), pads[i + 2]), -span);
        if (room == INT64_MIN && strides[i] == -1) Fail("dimension overflow");
        out.shape.push_back({Sum(room / strides[i], 1), ""});
      }
    }
    std::vector<TensorType> outs{out};
    for (size_t k = 1; k < n.outputs.size(); ++k) outs.push_back({kInt64, out.shape, true});
    return outs;
  }

  TensorType ShapeOf(const Node& n) {
    if (Int(n, "start", 0) != 0) Fail("Shape start not supported");
    return {kInt64, {{static_cast<int64_t>(In(n, 0).shape.size()), ""}}, true};
  }

  TensorType Concat(const Node& n) {
    if (n.inputs.empty()) return {};
    TensorType out = In(n, 0);
    const size_t axis = Axis(Int(n, "axis", 0), out.shape.size(), "Concat");
    for (size_t i = 1; i < n.inputs.size(); ++i) {
      const TensorType& t = In(n, i);
      if (axis >= t.shape.size()) Fail("Concat axis out of range");
      if (!out.shape[axis].sym.empty() || !t.shape[axis].sym.empty()) Fail("symbolic concat axis");
      out.shape[axis].v = Sum(out.shape[axis].v, t.shape[axis].v);
    }
    return out;
  }

  TensorType Gather(const Node& n) {
    const TensorType data = In(n, 0);
    const TensorType& idx = In(n, 1);
    const size_t axis = Axis(Int(n, "axis", 0), data.shape.size(), "Gather");
    TensorType out{data.elem, {data.shape.begin(), data.shape.begin() + static_cast<ptrdiff_t>(axis)}, true};
    out.shape.insert(out.shape.end(), idx.shape.begin(), idx.shape.end());
    out.shape.insert(out.shape.end(), data.shape.begin() + static_cast<ptrdiff_t>(axis) + 1, data.shape.end());
    return out;
  }

  TensorType Reshape(const Node& n) {
    const TensorType data = In(n, 0);
    const TensorType& shape = In(n, 1);
    if (g_.consts.count(n.inputs[1]) || shape.shape.size() != 1 || !shape.shape[0].sym.empty()) {
      Fail("only reshape to a computed shape is supported");
    }
    if (shape.shape[0].v > kMaxRank) Fail("reshape to too many dimensions");
    TensorType out{data.elem, {}, true};
    for (int64_t i = 0; i < shape.shape[0].v; ++i) out.shape.push_back(Fresh());
    return out;
  }

  TensorType Constant(const Node& n) {
    auto value = Attr(n, "value");
    if (!value) Fail("constant without value");
    const Msg t = ParseMsg(value->Text(5));
    if (VarintOr0(t, kDataType) == kInt64) {
      if (n.outputs.empty()) Fail("constant without outputs");
      g_.consts[n.outputs[0]] = Int64s(t.Text(kRawData));
    }
    return TensorProtoType(t);
  }

  TensorType Unsqueeze(const Node& n) {
    const TensorType data = In(n, 0);
    if (n.inputs.size() < 2) Fail("unsqueeze axes are not constant");
    auto it = g_.consts.find(n.inputs[1]);
    if (it == g_.consts.end()) Fail("unsqueeze axes are not constant");
    const int64_t r = static_cast<int64_t>(it->second.size() + data.shape.size());
    std::set<int64_t> axes;
    for (int64_t a : it->second) {
      if (a < 0) a += r;
      if (a < 0 || a >= r || !axes.insert(a).second) Fail("unsqueeze axes out of range or repeated");
    }
    TensorType out{data.elem, {}, true};
    size_t next = 0;
    for (int64_t p = 0; p < r; ++p) out.shape.push_back(axes.count(p) ? Dim{1, ""} : data.shape[next++]);
    return out;
  }

  Graph& g_;
};

}  // namespace

TensorType Broadcast(const TensorType& a, const TensorType& b) {
  const size_t n = std::max(a.shape.size(), b.shape.size());
  TensorType out{a.elem, {}, true};
  const Dim one{1, ""};
  for (size_t i = 0; i < n; ++i) {
    const ptrdiff_t ia = static_cast<ptrdiff_t>(i + a.shape.size()) - static_cast<ptrdiff_t>(n);
    const ptrdiff_t ib = static_cast<ptrdiff_t>(i + b.shape.size()) - static_cast<ptrdiff_t>(n);
    const Dim& da = ia < 0 ? one : a.shape[static_cast<size_t>(ia)];
    const Dim& db = ib < 0 ? one : b.shape[static_cast<size_t>(ib)];
    if (da.sym.empty() && da.v != 1) {
      out.shape.push_back(da);
    } else if (db.sym.empty() && db.v != 1) {
      out.shape.push_back(db);
    } else if (!da.sym.empty()) {
      if (!db.sym.empty() && db.sym != da.sym) Fail("broadcast of two different symbolic dimensions");
      out.shape.push_back(da);
    } else {
      out.shape.push_back(db);
    }
  }
  return out;
}

void InferShapes(Graph& g) {
  for (const Msg& in : g.inputs) g.types[std::string(in.Text(1))] = TensorTypeOf(in);
  for (const Msg& init : g.inits) {
    const std::string name(init.Text(kTensorName));
    TensorType t = TensorProtoType(init);
    if (t.elem == kInt64) g.consts[name] = Int64s(init.Text(kRawData));
    g.types[name] = std::move(t);
  }
  std::set<std::string> graph_outputs;
  for (const Msg& out : g.outputs) graph_outputs.emplace(out.Text(1));

  Inferrer inferrer(g);
  for (const Node& n : g.nodes) {
    std::vector<TensorType> types;
    try {
      types = inferrer.Infer(n);
      if (types.size() < n.outputs.size()) Fail("node has more outputs than its rule gives");
    } catch (const Error& e) {
      throw Wrap(fmt::format("fp16: {} {}", n.op, n.name), e);
    }
    for (size_t k = 0; k < n.outputs.size(); ++k) {
      g.types[n.outputs[k]] = types[k];
      if (!graph_outputs.count(n.outputs[k])) g.vi.push_back(ValueInfo(n.outputs[k], types[k].elem, types[k].shape, types[k].known));
    }
  }
}

}  // namespace tavrel::vision::models
