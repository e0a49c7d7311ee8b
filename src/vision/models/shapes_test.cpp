#include "vision/models/shapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "vision/models/onnx_testing.h"

namespace tavrel::vision::models {
namespace {

using ::testing::ElementsAre;
using namespace testing;

Msg F32(const std::string& name, std::vector<Dim> shape) { return ValueInfo(name, kFloat32, shape, true); }

// Infers the graph and returns the type of `name`, or the error text.
struct Result {
  std::string bytes;  // the graph's fields point into it
  TensorType type;
  std::string error;
  Graph g;
};
Result Infer(const GraphSpec& spec, const std::string& name) {
  Result r;
  r.bytes = GraphBytes(spec);
  r.g = ParseGraph(r.bytes);
  try {
    InferShapes(r.g);
    r.type = r.g.types[name];
  } catch (const Error& e) {
    r.error = e.what();
  }
  return r;
}

TEST(Shapes, InputWithoutShape) {
  GraphSpec spec{{NodeMsg("Add", "add1", {"x", "y"}, {"z"})}, {ValueInfo("x", kFloat32, {}, false), F32("y", {D(1)})}, {}};
  EXPECT_EQ(Infer(spec, "z").error, "fp16: Add add1: input x has no shape");
}

TEST(Shapes, ProducerAfterConsumer) {
  GraphSpec spec{{NodeMsg("Add", "late", {"t", "t"}, {"z"}), NodeMsg("Add", "early", {"x", "x"}, {"t"})},
                 {F32("x", {D(1)})},
                 {}};
  EXPECT_EQ(Infer(spec, "z").error, "fp16: Add late: input t has no shape");
}

TEST(Shapes, Broadcast) {
  auto T = [](std::vector<Dim> s) { return TensorType{kFloat32, std::move(s), true}; };
  EXPECT_THAT(Broadcast(T({S("N"), D(64), D(56), D(56)}), T({D(1), D(64), D(1), D(1)})).shape,
              ElementsAre(S("N"), D(64), D(56), D(56)));
  EXPECT_THAT(Broadcast(T({D(3)}), T({D(2), D(3)})).shape, ElementsAre(D(2), D(3)));
  EXPECT_THAT(Broadcast(T({D(1)}), T({S("M")})).shape, ElementsAre(S("M")));
  EXPECT_THROW(Broadcast(T({S("N")}), T({S("M")})), Error);
}

TEST(Shapes, ConvAndPool) {
  GraphSpec spec{{NodeMsg("Conv", "conv", {"x", "w"}, {"y"}, {{.name = "strides", .ints = {2, 2}}, {.name = "pads", .ints = {1, 1, 1, 1}}}),
                  NodeMsg("MaxPool", "pool", {"y"}, {"p", "idx"}, {{.name = "kernel_shape", .ints = {2, 2}}, {.name = "strides", .ints = {2, 2}}})},
                 {F32("x", {D(1), D(3), D(112), D(112)})},
                 {},
                 {FloatTensor("w", {64, 3, 3, 3}, std::vector<float>(64 * 27))}};
  Result r = Infer(spec, "y");
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(r.type.shape, ElementsAre(D(1), D(64), D(56), D(56)));
  EXPECT_THAT(r.g.types["idx"].shape, ElementsAre(D(1), D(64), D(28), D(28)));
  EXPECT_EQ(r.g.types["idx"].elem, kInt64);

  spec.inputs = {F32("x", {D(1), D(3), S("H"), D(112)})};
  EXPECT_THAT(Infer(spec, "y").type.shape, ElementsAre(D(1), D(64), S("unk__0"), D(56)));
}

TEST(Shapes, RuleRefusals) {
  struct Case {
    Msg node;
    std::string error;
  };
  const Case cases[] = {
      {NodeMsg("Resize", "r", {"x"}, {"y"}), "fp16: Resize r: no shape inference for Resize"},
      {NodeMsg("Conv", "c", {"x", "w"}, {"y"}, {{.name = "auto_pad", .s = "SAME_UPPER"}}), "fp16: Conv c: auto_pad not supported"},
      {NodeMsg("MaxPool", "m", {"x"}, {"y"}, {{.name = "kernel_shape", .ints = {2, 2}}, {.name = "ceil_mode", .i = 1}}),
       "fp16: MaxPool m: ceil_mode not supported"},
      {NodeMsg("MaxPool", "m", {"v"}, {"y"}, {{.name = "kernel_shape", .ints = {2}}}), "fp16: MaxPool m: only 2-D convolution and pooling"},
      {NodeMsg("MaxPool", "m", {"x"}, {"y"}), "fp16: MaxPool m: kernel, strides, dilations or pads too short"},
      {NodeMsg("Shape", "s", {"x"}, {"y"}, {{.name = "start", .i = 1}}), "fp16: Shape s: Shape start not supported"},
      {NodeMsg("Constant", "k", {}, {"y"}), "fp16: Constant k: constant without value"},
      {NodeMsg("Unsqueeze", "u", {"x", "x"}, {"y"}), "fp16: Unsqueeze u: unsqueeze axes are not constant"},
      {NodeMsg("Reshape", "r", {"x", "shape"}, {"y"}), "fp16: Reshape r: only reshape to a computed shape is supported"},
      {NodeMsg("Concat", "c", {"x", "x"}, {"y"}, {{.name = "axis", .i = 0}}), "fp16: Concat c: symbolic concat axis"},
      {NodeMsg("Add", "a", {"x"}, {"y"}), "fp16: Add a: missing input"},
      {NodeMsg("Gather", "g", {"x", "shape"}, {"y"}, {{.name = "axis", .i = 4}}), "fp16: Gather g: Gather axis out of range"},
  };
  for (const Case& c : cases) {
    GraphSpec spec{{c.node},
                   {F32("x", {S("N"), D(3), D(8), D(8)}), F32("v", {D(3)})},
                   {},
                   {FloatTensor("w", {4, 3, 3, 3}, std::vector<float>(108)), Int64Tensor("shape", {2}, {1, -1})}};
    EXPECT_EQ(Infer(spec, "y").error, c.error);
  }
}

TEST(Shapes, FlattenPattern) {
  GraphSpec spec{{NodeMsg("Shape", "shape", {"x"}, {"s"}), NodeMsg("Gather", "gather", {"s", "zero"}, {"n"}),
                  NodeMsg("Unsqueeze", "unsq", {"n", "axes"}, {"n1"}),
                  NodeMsg("Constant", "minus1", {}, {"m1"}, {{.name = "value", .t = Int64Tensor("", {1}, {-1})}}),
                  NodeMsg("Concat", "cat", {"n1", "m1"}, {"shp"}, {{.name = "axis", .i = 0}}),
                  NodeMsg("Reshape", "flat", {"x", "shp"}, {"y"})},
                 {F32("x", {S("N"), D(4), D(2), D(2)})},
                 {F32("y", {S("N"), D(16)})},
                 {Int64Tensor("zero", {}, {0}), Int64Tensor("axes", {1}, {0})}};
  Result r = Infer(spec, "y");
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(r.type.shape, ElementsAre(S("unk__0"), S("unk__1")));
  EXPECT_THAT(r.g.types["s"].shape, ElementsAre(D(4)));
  EXPECT_THAT(r.g.types["shp"].shape, ElementsAre(D(2)));
  EXPECT_THAT(r.g.consts["m1"], ElementsAre(-1));
  EXPECT_EQ(r.g.vi.size(), 5u);  // every node output but the graph output y
}

TEST(Shapes, UnsqueezeConcatGemm) {
  GraphSpec spec{{NodeMsg("Unsqueeze", "u", {"a", "axes"}, {"ua"}), NodeMsg("Concat", "c", {"p", "q"}, {"pq"}, {{.name = "axis", .i = -1}}),
                  NodeMsg("Gemm", "fc", {"pq", "w"}, {"e"}, {{.name = "transB", .i = 1}}), NodeMsg("Concat", "none", {}, {"z"})},
                 {F32("a", {D(2), D(3)}), F32("p", {D(1), D(4)}), F32("q", {D(1), D(6)})},
                 {},
                 {Int64Tensor("axes", {2}, {0, -1}), FloatTensor("w", {5, 10}, std::vector<float>(50))}};
  Result r = Infer(spec, "ua");
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(r.type.shape, ElementsAre(D(1), D(2), D(3), D(1)));
  EXPECT_THAT(r.g.types["pq"].shape, ElementsAre(D(1), D(10)));
  EXPECT_THAT(r.g.types["e"].shape, ElementsAre(D(1), D(5)));
  EXPECT_EQ(r.g.types["z"].elem, 0);
  EXPECT_FALSE(r.g.types["z"].known);
  EXPECT_FALSE(TensorTypeOf(r.g.vi.back()).known);
}

}  // namespace
}  // namespace tavrel::vision::models
