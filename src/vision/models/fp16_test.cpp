#include "vision/models/fp16.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/error.h"
#include "base/files.h"
#include "vision/models/onnx_testing.h"
#include "vision/runtime/runtime_testing.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

std::string ErrorOf(std::string_view model) {
  try {
    ConvertFP16(model);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

Msg F32(const std::string& name, std::vector<Dim> shape) { return ValueInfo(name, kFloat32, shape, true); }

// A converted graph as written (value infos included).
struct Written {
  std::string bytes;  // the fields below are views into it
  std::vector<Node> nodes;
  std::vector<Msg> inits, vi, inputs, outputs;
};
Written Read(const std::string& model) {
  Written w;
  w.bytes = std::string(ParseMsg(model).Text(7));
  for (const Field& f : ParseMsg(w.bytes).f) {
    if (f.num == 1) w.nodes.push_back(ParseNode(f.b));
    if (f.num == 5) w.inits.push_back(ParseMsg(f.b));
    if (f.num == 11) w.inputs.push_back(ParseMsg(f.b));
    if (f.num == 12) w.outputs.push_back(ParseMsg(f.b));
    if (f.num == 13) w.vi.push_back(ParseMsg(f.b));
  }
  return w;
}

std::vector<std::string> Names(const Written& g) {
  std::vector<std::string> names;
  for (const Node& n : g.nodes) names.push_back(n.name);
  return names;
}

TEST(Float16, Rounding) {
  struct Case {
    float in;
    uint16_t out;
  };
  const Case cases[] = {
      {1e-8f, 0x0002},    {-3e-9f, 0x8002},   {70000.0f, 0x70e2}, {-70000.0f, 0xf0e2},
      {0.1f, 0x2e66},     {1.0f + 0x1p-11f, 0x3c00}, {1.0f + 3 * 0x1p-11f, 0x3c02},
      {-0.0f, 0x8000},    {0.0f, 0x0000},     {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00}, {0x1p-14f, 0x0400}, {1.0f, 0x3c00},
  };
  for (const Case& c : cases) EXPECT_EQ(Float32ToFloat16(ClampFP16(c.in)), c.out) << c.in;
  // Without the clamp: the edges of binary16.
  EXPECT_EQ(Float32ToFloat16(65504.0f), 0x7bff);
  EXPECT_EQ(Float32ToFloat16(0x1p-24f), 0x0001);
  EXPECT_EQ(Float32ToFloat16(0x1.8p-24f), 0x0002);  // tie goes to even
  EXPECT_EQ(Float32ToFloat16(65520.0f), 0x7c00);  // rounds up into infinity
  EXPECT_EQ(Float32ToFloat16(0x1p-26f), 0x0000);
  const uint16_t nan = Float32ToFloat16(ClampFP16(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(nan & 0x7c00, 0x7c00);
  EXPECT_NE(nan & 0x03ff, 0);
}

TEST(Float16, ModelErrors) {
  EXPECT_EQ(ErrorOf(""), "fp16: model has no graph");
  EXPECT_EQ(ErrorOf("\x0b"), "fp16: wire type 3");
  GraphSpec resize{{NodeMsg("Resize", "up", {"x"}, {"y"})}, {F32("x", {D(1)})}, {F32("y", {D(2)})}};
  EXPECT_EQ(ErrorOf(ModelBytes(resize)), "fp16: Resize up: no shape inference for Resize");
  Msg listed = FloatTensor("w", {2}, {1, 2});
  listed.f.pop_back();  // no raw_data
  listed.f.push_back(Field::Bytes(4, std::string(8, '\0')));
  GraphSpec float_data{{NodeMsg("Add", "add", {"x", "w"}, {"y"})}, {F32("x", {D(2)})}, {F32("y", {D(2)})}, {listed}};
  EXPECT_EQ(ErrorOf(ModelBytes(float_data)), "fp16: only tensors with raw_data are supported");
  EXPECT_EQ(ErrorOf(ModelBytes(GraphSpec{{NodeMsg("Add", "add", {"x", "c"}, {"y"},
                                                  {{.name = "t", .t = FloatTensor("", {1}, {1})}})},
                                         {F32("x", {D(1)})}, {}, {FloatTensor("c", {1}, {1})}})),
            "fp16: node both renamed and converted");
}

TEST(Float16, InputCastsPerConsumer) {
  GraphSpec spec{{NodeMsg("Add", "conv1", {"data", "data"}, {"a"}), NodeMsg("Add", "skip", {"data", "a"}, {"out"})},
                 {F32("data", {S("N"), D(4)})},
                 {F32("out", {S("N"), D(4)})}};
  Written g = Read(ConvertFP16(ModelBytes(spec)));
  EXPECT_THAT(Names(g), ElementsAre("data_cast_to_conv1", "conv1", "data_cast_to_skip", "skip", "skip_cast_to_out"));
  EXPECT_THAT(g.nodes[1].inputs, ElementsAre("data_cast_to_conv1", "data_cast_to_conv1"));
  EXPECT_THAT(g.nodes[3].inputs, ElementsAre("data_cast_to_skip", "a"));
  EXPECT_THAT(g.nodes[3].outputs, ElementsAre("skip_cast_to_out"));
  EXPECT_EQ(Int(g.nodes[4], "to", 0), kFloat32);
  EXPECT_EQ(Int(g.nodes[0], "to", 0), kFloat16);
  // The declared interface stays float32.
  EXPECT_EQ(TensorTypeOf(g.inputs[0]).elem, kFloat32);
  EXPECT_EQ(TensorTypeOf(g.outputs[0]).elem, kFloat32);
  // Value infos: the inferred "a" (now float16), the input casts with the
  // input's shape, then the output cast.
  std::vector<std::string> vi;
  for (const Msg& v : g.vi) {
    vi.emplace_back(v.Text(1));
    EXPECT_EQ(TensorTypeOf(v).elem, kFloat16);
  }
  EXPECT_THAT(vi, ElementsAre("a", "data_cast_to_conv1", "data_cast_to_skip", "skip_cast_to_out"));
  EXPECT_THAT(TensorTypeOf(g.vi[1]).shape, ElementsAre(S("N"), D(4)));
}

TEST(Float16, WeightsAndConstants) {
  GraphSpec spec{{NodeMsg("Constant", "k", {}, {"kf"}, {{.name = "value", .t = FloatTensor("", {1}, {0.1f})}}),
                  NodeMsg("Constant", "ki", {}, {"kint"}, {{.name = "value", .t = Int64Tensor("", {1}, {5})}}),
                  NodeMsg("Add", "add", {"x", "kf"}, {"y"})},
                 {ValueInfo("x", kFloat32, {D(1)}, true), ValueInfo("ids", kInt64, {D(1)}, true)},
                 {F32("y", {D(1)})},
                 {FloatTensor("w", {2}, {1e-8f, 70000.0f}), Int64Tensor("shape", {1}, {3})}};
  const std::string out = ConvertFP16(ModelBytes(spec));
  EXPECT_EQ(out, ConvertFP16(ModelBytes(spec)));  // deterministic
  Written g = Read(out);
  EXPECT_EQ(g.inits[0].f[g.inits[0].Index(2)].v, static_cast<uint64_t>(kFloat16));
  EXPECT_EQ(g.inits[0].Text(9), std::string("\x02\x00\xe2\x70", 4));
  EXPECT_EQ(g.inits[1].f[g.inits[1].Index(2)].v, static_cast<uint64_t>(kInt64));
  const Node& k = g.nodes[0];
  Msg t = ParseMsg(Attr(k, "value")->Text(5));
  EXPECT_EQ(t.f[t.Index(2)].v, static_cast<uint64_t>(kFloat16));
  EXPECT_EQ(t.Text(9), std::string("\x66\x2e", 2));
  Msg ti = ParseMsg(Attr(g.nodes[1], "value")->Text(5));
  EXPECT_EQ(ti.f[ti.Index(2)].v, static_cast<uint64_t>(kInt64));
  for (const Node& n : g.nodes) EXPECT_NE(n.name, "ids_cast_to_add");  // int64 inputs get no cast
}

// Runs a command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  return out;
}

TEST(Float16, ConvertedModelPassesTheCheckerAndRunsClose) {
  char tmpl[] = "/tmp/tavrel-fp16-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string script = "/usr/bin/python3 " TAVREL_TESTDATA "/fp16_model.py ";
  Shell(script + "make " + (dir / "f32.onnx").string());
  const std::string f32 = *base::ReadFile(dir / "f32.onnx");
  const std::string f16 = ConvertFP16(f32);
  std::ofstream(dir / "f16.onnx", std::ios::binary) << f16;
  const std::string report = Shell(script + "check " + (dir / "f16.onnx").string());
  EXPECT_THAT(report, HasSubstr("inputs [1]"));
  EXPECT_THAT(report, HasSubstr("outputs [1]"));
  EXPECT_THAT(report, HasSubstr("inits [7, 10]"));
  EXPECT_THAT(report, HasSubstr("casts ['data_cast_to_conv', 'fc_cast_to_embedding']"));

  const std::string lib = runtime::testing::OrtLibrary();
  if (lib.empty()) {
    std::filesystem::remove_all(dir);
    GTEST_FAIL() << runtime::testing::MissingOrt();
  }
  auto& rt = runtime::Load(lib);
  auto s32 = runtime::NewSession(rt, (dir / "f32.onnx").string());
  auto s16 = runtime::NewSession(rt, (dir / "f16.onnx").string());
  runtime::Tensor x{{2, 3, 8, 8}, std::vector<float>(2 * 3 * 64)};
  for (size_t i = 0; i < x.data.size(); ++i) x.data[i] = std::sin(static_cast<float>(i) * 0.37f);
  auto a = s32->Run({x});
  auto b = s16->Run({x});
  ASSERT_THAT(b[0].shape, ElementsAre(2, 5));
  for (size_t i = 0; i < a[0].data.size(); ++i) EXPECT_NEAR(a[0].data[i], b[0].data[i], 0.02 + 0.01 * std::abs(a[0].data[i]));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrel::vision::models
