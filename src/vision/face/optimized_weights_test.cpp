#include "vision/face/optimized_weights.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <filesystem>

#include "vision/face/face_testing.h"
#include "vision/models/wire.h"

namespace tavrel::vision::face {
namespace {

using runtime::testing::HeapInUse;
using testing::ErrorOf;
using testing::ModelFile;

// Seeded noise in -1..1 for an input of the given side.
std::vector<float> Input(int64_t side) {
  std::vector<float> in(size_t(3 * side * side));
  uint32_t x = 118;
  for (float& v : in) v = float(int((x = x * 1664525 + 1013904223) >> 24) - 128) / 128.0f;
  return in;
}

std::vector<runtime::Tensor> RunAt(runtime::Session& s, int64_t side) {
  const std::vector<float> in = Input(side);
  const int64_t shape[] = {1, 3, side, side};
  return s.Run({runtime::TensorRef(shape, in)});
}

class OptimizedWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(ort);
    rt_ = &runtime::Load(ort);
  }
  runtime::OptimizedModel At(int64_t side) {
    runtime::SessionOptions so;
    so.free_dims = {{"?", side}};
    return runtime::Optimize(*rt_, ModelFile("scrfd_weighted.onnx"), so);
  }
  runtime::Runtime* rt_ = nullptr;
};

// Both canvases opened from their optimised models, the second reading the
// first one's weights, answer exactly as sessions opened on the model file,
// and describe the same inputs and outputs.
TEST_F(OptimizedWeightsTest, SharedCanvasesComputeAsSessionsOfTheirOwn) {
  auto shared = OpenSharingWeights(*rt_, "scrfd", {At(640), At(320)});
  ASSERT_EQ(shared.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const int64_t side = k == 0 ? 640 : 320;
    SCOPED_TRACE(side);
    runtime::SessionOptions so;
    so.provider = "cpu";
    so.free_dims = {{"?", side}};
    auto plain = runtime::NewSession(*rt_, ModelFile("scrfd_weighted.onnx"), so);
    ASSERT_EQ(shared[k]->Inputs().size(), plain->Inputs().size());
    ASSERT_EQ(shared[k]->Outputs().size(), plain->Outputs().size());
    for (size_t i = 0; i < plain->Inputs().size(); ++i) {
      EXPECT_EQ(shared[k]->Inputs()[i].name, plain->Inputs()[i].name);
      EXPECT_EQ(shared[k]->Inputs()[i].shape, plain->Inputs()[i].shape);
    }
    for (size_t i = 0; i < plain->Outputs().size(); ++i) {
      EXPECT_EQ(shared[k]->Outputs()[i].name, plain->Outputs()[i].name);
      EXPECT_EQ(shared[k]->Outputs()[i].shape, plain->Outputs()[i].shape);
    }
    const auto want = RunAt(*plain, side), got = RunAt(*shared[k], side);
    ASSERT_EQ(got.size(), want.size());
    size_t values = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].shape, want[i].shape);
      ASSERT_EQ(got[i].data.size(), want[i].data.size());
      EXPECT_EQ(std::memcmp(got[i].data.data(), want[i].data.data(), want[i].data.size() * sizeof(float)), 0) << i;
      values += want[i].data.size();
    }
    EXPECT_GT(values, 1000u);
  }
}

// An SCRFD detector on the CPU holds the model's weights once, not once a
// canvas.
TEST_F(OptimizedWeightsTest, TheDetectorHoldsItsWeightsOnce) {
  const double file = double(std::filesystem::file_size(ModelFile("scrfd_weighted.onnx")));
  rt_->env();  // the library's own state, made with the first session
  malloc_trim(0);
  const size_t before = HeapInUse();
  auto det = NewSCRFD(*rt_, ModelFile("scrfd_weighted.onnx"), "scrfd_10g", {.provider = "cpu"});
  malloc_trim(0);
  const double held = double(HeapInUse() - std::min(HeapInUse(), before));
  EXPECT_GT(held, 0.9 * file);
  EXPECT_LT(held, 1.4 * file) << held / file;
  EXPECT_EQ(det->Provider(), "cpu");
}

// The weights' owner stays while a session is open and goes with its close.
TEST_F(OptimizedWeightsTest, TheWeightsLiveAsLongAsTheSessions) {
  auto shared = OpenSharingWeights(*rt_, "scrfd", {At(640), At(320)});
  const std::vector<float> in = Input(320);
  const int64_t shape[] = {1, 3, 320, 320};
  auto first = shared[1]->Run({runtime::TensorRef(shape, in)});
  shared[0].reset();
  // Memory freed by now is handed out again and overwritten: the first
  // canvas's copy of the weights, which the second reads, must not be.
  std::vector<std::string> scribbles;
  for (size_t mib = 1; mib <= 16; ++mib) scribbles.emplace_back(mib << 20, '\x7f');
  auto again = shared[1]->Run({runtime::TensorRef(shape, in)});
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].data, first[i].data);
}

// A tensor proto with data in the weights file at offset and length.
models::Msg External(const std::string& name, int64_t elem, std::vector<uint64_t> dims, const std::string& offset,
                     const std::string& length) {
  models::Msg t;
  for (uint64_t d : dims) t.f.push_back(models::Field::Varint(1, d));
  t.f.push_back(models::Field::Varint(2, uint64_t(elem)));
  t.f.push_back(models::Field::Bytes(8, name));
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"location", "7"}, {"offset", offset}, {"length", length}}) {
    models::Msg entry;
    entry.f.push_back(models::Field::Bytes(1, key));
    entry.f.push_back(models::Field::Bytes(2, value));
    t.f.push_back(models::MsgField(13, entry));
  }
  t.f.push_back(models::Field::Varint(14, 1));
  return t;
}

std::string ModelOf(const std::vector<models::Msg>& tensors) {
  models::Msg graph, model;
  for (const models::Msg& t : tensors) graph.f.push_back(models::MsgField(5, t));
  model.f.push_back(models::MsgField(7, graph));
  return model.Encode();
}

TEST(WeightsOf, ReadsTheExternalTensorsAndRefusesBadOnes) {
  const std::string weights(64, '\1');
  models::Msg inline_tensor;
  inline_tensor.f.push_back(models::Field::Bytes(8, "inline"));
  const std::string good =
      ModelOf({External("a", 1, {2, 3}, "0", "24"), inline_tensor, External("b", 7, {4}, "32", "32")});
  const auto inits = WeightsOf(good, weights);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[0].name, "a");
  EXPECT_EQ(inits[0].elem, 1);
  EXPECT_EQ(inits[0].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(static_cast<const void*>(inits[0].bytes.data()), weights.data());
  EXPECT_EQ(inits[0].bytes.size(), 24u);
  EXPECT_EQ(static_cast<const void*>(inits[1].bytes.data()), weights.data() + 32);

  struct Case {
    std::string model, error;
  };
  for (const Case& c : {
           Case{good.substr(0, good.size() - 3), "face: optimised model: fp16: bad length"},
           Case{ModelOf({External("a", 1, {2, 3}, "48", "24")}),
                "face: optimised model: \"a\" does not fit its weights"},
           Case{ModelOf({External("a", 1, {2, 3}, "0", "20")}),
                "face: optimised model: \"a\" does not fit its weights"},
           Case{ModelOf({External("a", 8, {2}, "0", "8")}), "face: optimised model: element type 8"},
           Case{ModelOf({External("a", 1, {2}, "x", "8")}), "face: optimised model: bad number \"x\""},
           Case{ModelOf({External("a", 1, {2}, "-1", "8")}), "face: optimised model: bad number \"-1\""},
           Case{ModelOf({External("a", 1, {uint64_t(1) << 62}, "0", "8")}), "face: optimised model: bad dimension"},
           Case{ModelOf({External("a", 1, {1u << 20, 1u << 20}, "0", "8")}),
                "face: optimised model: tensor larger than its weights"},
       }) {
    EXPECT_EQ(ErrorOf([&] { WeightsOf(c.model, weights); }), c.error);
  }
}

}  // namespace
}  // namespace tavrel::vision::face
