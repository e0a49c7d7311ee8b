#include "vision/models/onnx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "vision/models/onnx_testing.h"

namespace tavrel::vision::models {
namespace {

using ::testing::ElementsAre;
using namespace testing;

std::vector<std::string> Names(const Graph& g) {
  std::vector<std::string> names;
  for (const Node& n : g.nodes) names.push_back(n.name);
  return names;
}

TEST(Onnx, NodeKeepsUnknownFieldsAndTheFirstName) {
  Msg m = NodeMsg("Add", "first", {"a", "b"}, {"c"}, {{.name = "axis", .i = 1}});
  m.f.push_back(Field::Bytes(3, "second"));
  m.f.push_back(Field::Varint(99, 7));
  const std::string bytes = m.Encode();
  Node n = ParseNode(bytes);
  EXPECT_EQ(n.name, "first");
  EXPECT_EQ(n.op, "Add");
  EXPECT_THAT(n.inputs, ElementsAre("a", "b"));
  EXPECT_EQ(Int(n, "axis", 0), 1);
  EXPECT_EQ(Int(n, "missing", 0), 0);
  EXPECT_EQ(n.Encode(), bytes);
  n.inputs[1] = "renamed";
  n.dirty = true;
  const std::string renamed = n.Encode();
  Node again = ParseNode(renamed);
  EXPECT_THAT(again.inputs, ElementsAre("a", "renamed"));
  EXPECT_EQ(again.m.f.size(), n.m.f.size());
}

TEST(Onnx, AttrSkipsUnreadableAttributes) {
  Msg m = NodeMsg("Conv", "c", {"x"}, {"y"});
  m.f.push_back(Field::Bytes(5, "\x0b"));  // not a message
  m.f.push_back(MsgField(5, AttrMsg({.name = "pads", .ints = {1, 2, 3, 4}})));
  const std::string bytes = m.Encode();
  Node n = ParseNode(bytes);
  EXPECT_THAT(Ints(n, "pads"), ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(Ints(n, "strides").empty());
}

TEST(Onnx, TensorTypeRoundTrip) {
  Msg vi = ValueInfo("x", kFloat32, {S("N"), D(3), D(0)}, true);
  TensorType t = TensorTypeOf(vi);
  EXPECT_EQ(t.elem, kFloat32);
  EXPECT_TRUE(t.known);
  EXPECT_THAT(t.shape, ElementsAre(S("N"), D(3), D(0)));
  TensorType unknown = TensorTypeOf(ValueInfo("y", kInt64, {}, false));
  EXPECT_FALSE(unknown.known);
  EXPECT_TRUE(TensorTypeOf(ValueInfo("z", kFloat32, {}, true)).known);  // rank 0
  // A broken type reads as far as it parses.
  Msg broken;
  broken.f.push_back(Field::Bytes(1, "b"));
  broken.f.push_back(Field::Bytes(2, "\x0b"));
  EXPECT_EQ(TensorTypeOf(broken).elem, 0);
}

TEST(Onnx, ValueInfoPlacement) {
  GraphSpec spec{{NodeMsg("Add", "add", {"x", "x"}, {"y"})}, {ValueInfo("x", kFloat32, {D(1)}, true)},
                 {ValueInfo("y", kFloat32, {D(1)}, true)}};
  const std::string bytes = GraphBytes(spec);
  Graph g = ParseGraph(bytes);
  EXPECT_EQ(g.Encode(), bytes);  // read and write unchanged
  g.vi.push_back(ValueInfo("v", kFloat32, {}, false));
  const std::string written = g.Encode();
  Msg out = ParseMsg(written);
  EXPECT_EQ(out.f.back().num, 13);  // after the outputs

  Graph g2 = ParseGraph(bytes);
  g2.m.f.push_back(Field::Bytes(16, "meta"));
  g2.m.f.push_back(Field::Bytes(14, "more"));
  g2.vi.push_back(ValueInfo("v", kFloat32, {}, false));
  const std::string written2 = g2.Encode();
  Msg out2 = ParseMsg(written2);
  std::vector<int64_t> nums;
  for (const Field& f : out2.f) nums.push_back(f.num);
  EXPECT_THAT(nums, ElementsAre(1, 2, 11, 12, 13, 16, 14));
}

TEST(Onnx, GraphWithValueInfoIsRefused) {
  Msg m;
  m.f.push_back(MsgField(13, ValueInfo("v", kFloat32, {}, false)));
  EXPECT_THROW(
      {
        try {
          const std::string bytes = m.Encode();
          ParseGraph(bytes);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "fp16: graphs with value_info are not supported");
          throw;
        }
      },
      Error);
}

TEST(Onnx, SortPutsProducersFirstKeepingOrder) {
  GraphSpec spec{{NodeMsg("Add", "c", {"b1", "b2"}, {"c"}), NodeMsg("Add", "b2", {"a"}, {"b2"}),
                  NodeMsg("Add", "b1", {"a"}, {"b1"}), NodeMsg("Add", "a", {"x"}, {"a"}),
                  NodeMsg("Add", "loop1", {"loop2"}, {"loop1"}), NodeMsg("Add", "loop2", {"loop1"}, {"loop2"})},
                 {},
                 {}};
  const std::string bytes = GraphBytes(spec);
  Graph g = ParseGraph(bytes);
  g.Sort();
  EXPECT_THAT(Names(g), ElementsAre("a", "b2", "b1", "c", "loop1", "loop2"));
  g.Sort();
  EXPECT_THAT(Names(g), ElementsAre("a", "b2", "b1", "c", "loop1", "loop2"));
}

}  // namespace
}  // namespace tavrel::vision::models
