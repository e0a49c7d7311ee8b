#include "vision/runtime/batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::runtime {
namespace {

using testing::ErrorOf;
using ::testing::ElementsAre;
using testing::Model;
using std::chrono::seconds;

// A long wait makes groups close only when full, whatever the machine's
// speed; tests whose groups never fill take only what already waits.
BatchOptions Opts(int max_batch, std::vector<int> sizes = {}) {
  BatchOptions o;
  o.max_batch = max_batch;
  o.max_wait = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(60));
  o.sizes = std::move(sizes);
  return o;
}
BatchOptions NoWait(int max_batch, std::vector<int> sizes = {}) {
  BatchOptions o = Opts(max_batch, std::move(sizes));
  o.no_wait = true;
  return o;
}

class BatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    rt_ = &Load(lib);
  }
  std::unique_ptr<Session> Open(const std::string& name) { return NewSession(*rt_, Model(name)); }

  // Items {i, i, i} for i in 0..n-1 (one float for lookup).
  static std::vector<std::vector<float>> Items(int n, size_t size = 3) {
    std::vector<std::vector<float>> items;
    for (int i = 0; i < n; ++i) items.emplace_back(size, static_cast<float>(i));
    return items;
  }
  static std::vector<std::span<const float>> Spans(const std::vector<std::vector<float>>& items) {
    return {items.begin(), items.end()};
  }
  Runtime* rt_ = nullptr;
};

TEST_F(BatcherTest, RefusesModelsItCannotBatch) {
  auto two = Open("two_in");
  EXPECT_EQ(ErrorOf([&] { NewBatcher(*two); }), "runtime: batcher needs a model with one input of rank 2 or more");
  auto free_item = Open("free_item");
  EXPECT_EQ(ErrorOf([&] { NewBatcher(*free_item); }), "runtime: batcher needs fixed image dimensions, model has [-1 -1]");
}

TEST_F(BatcherTest, FreeBatchDimensionRunsGroupsAsOneBatch) {
  auto s = Open("add");
  auto b = NewBatcher(*s, Opts(4));
  EXPECT_EQ(b->Mode(), 0);
  EXPECT_THAT(b->ItemShape(), ElementsAre(3));
  auto items = Items(4);
  Timing t;
  auto outs = b->InferMany(WithTiming({}, &t), Spans(items));
  ASSERT_EQ(outs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(outs[i][0].shape, ElementsAre(1, 3));
    EXPECT_THAT(outs[i][0].data, ElementsAre(i + 1, i + 2, i + 3));
    b->Recycle(std::move(outs[i]));
  }
  EXPECT_EQ(b->Mode(), 1);
  EXPECT_EQ(b->GroupStats().calls, 1u);
  EXPECT_EQ(b->GroupStats().MeanBatch(), 4.0);
  EXPECT_EQ(s->GetStats().calls, 1u);
  EXPECT_LE(t.queued, t.start);
  EXPECT_LE(t.start, t.end);
  EXPECT_EQ(t.group, 4);
}

TEST_F(BatcherTest, FixedBatchDimensionRunsParallelSingles) {
  auto s = Open("fixed");
  BatchOptions o = Opts(8);
  o.parallel = 3;
  auto b = NewBatcher(*s, o);
  EXPECT_EQ(b->Mode(), 2);
  auto items = Items(7);
  auto outs = b->InferMany({}, Spans(items));
  for (int i = 0; i < 7; ++i) EXPECT_THAT(outs[i][0].data, ElementsAre(i + 1, i + 2, i + 3));
  EXPECT_EQ(s->GetStats().calls, 7u);
  EXPECT_EQ(b->Mode(), 2);
}

TEST_F(BatcherTest, SingleOnlyNeverBatches) {
  auto s = Open("add");
  BatchOptions o = Opts(4);
  o.single_only = true;
  auto b = NewBatcher(*s, o);
  EXPECT_EQ(b->Mode(), 2);
  auto items = Items(3);
  b->InferMany({}, Spans(items));
  EXPECT_EQ(s->GetStats().calls, 3u);
}

TEST_F(BatcherTest, OutputWithoutBatchDimensionSwitchesToSingles) {
  auto s = Open("sum");
  auto b = NewBatcher(*s, Opts(2));
  auto items = Items(2);
  auto outs = b->InferMany({}, Spans(items));
  EXPECT_THAT(outs[0][0].data, ElementsAre(0));
  EXPECT_THAT(outs[1][0].data, ElementsAre(3));
  EXPECT_EQ(b->Mode(), 2);
}

TEST(BatchSizeFor, FirstAllowedSizeThatHoldsTheGroup) {
  EXPECT_EQ(BatchSizeFor({}, 3), 3u);
  EXPECT_EQ(BatchSizeFor({2}, 1), 2u);
  EXPECT_EQ(BatchSizeFor({1, 4, 8}, 3), 4u);
  EXPECT_EQ(BatchSizeFor({1, 4, 8}, 8), 8u);
  EXPECT_EQ(BatchSizeFor({1, 4}, 1), 1u);
}

TEST_F(BatcherTest, SizesPadTheBatchWithZeros) {
  auto s = Open("add");
  auto b = NewBatcher(*s, NoWait(0, {2}));
  std::vector<float> item{1, 1, 1};
  auto out = b->Infer({}, item);
  EXPECT_THAT(out[0].shape, ElementsAre(1, 3));
  EXPECT_THAT(out[0].data, ElementsAre(2, 3, 4));
  EXPECT_EQ(s->GetStats().items, 2u);  // run as a batch of 2
  EXPECT_EQ(b->Mode(), 1);

  auto s2 = Open("add");
  auto b2 = NewBatcher(*s2, NoWait(0, {1, 4, 8}));
  auto items = Items(11);
  auto outs = b2->InferMany({}, Spans(items));
  for (int i = 0; i < 11; ++i) EXPECT_THAT(outs[i][0].data, ElementsAre(i + 1, i + 2, i + 3));
}

TEST_F(BatcherTest, Warm) {
  auto one = Open("only_one");
  auto b1 = NewBatcher(*one, Opts(0, {1, 2}));
  EXPECT_NO_THROW(b1->Warm());
  EXPECT_EQ(b1->Mode(), 2);

  auto two = Open("only_two");
  auto b2 = NewBatcher(*two, Opts(0, {1, 2}));
  EXPECT_THAT(ErrorOf([&] { b2->Warm(); }), ::testing::StartsWith("onnxruntime: "));

  auto add = Open("add");
  auto b3 = NewBatcher(*add, Opts(0, {1, 2}));
  b3->Warm();
  EXPECT_EQ(b3->Mode(), 1);
}

// Warming runs each size once and keeps none of those runs' memory: an
// idle hub holds its models, not their runs.
TEST_F(BatcherTest, WarmKeepsNoRunMemory) {
  auto s = Open("wide_middle");
  auto b = NewBatcher(*s, Opts(0, {1}));
  const Tensor x{{1, 1}, {0.5f}};
  s->Recycle(s->Run({x}));  // the arena holds the run's middle now
  const size_t kept = testing::HeapInUse();
  b->Warm();
  EXPECT_LT(testing::HeapInUse() + testing::kWideMiddleBytes * 9 / 10, kept);
}

TEST_F(BatcherTest, WrongLengthItems) {
  auto s = Open("add");
  auto b = NewBatcher(*s, NoWait(8));
  std::vector<float> two(2);
  EXPECT_EQ(ErrorOf([&] { b->Infer({}, two); }), "runtime: image has 2 values, model wants 3");
  std::vector<std::vector<float>> items = {{1, 2, 3}, {4, 5, 6}, {7, 8}};
  EXPECT_EQ(ErrorOf([&] { b->InferMany({}, Spans(items)); }), "runtime: image 2 has 2 values, model wants 3");
  // The two items queued before the bad one were executed before the call returned.
  EXPECT_EQ(s->GetStats().items, 2u);
}

TEST_F(BatcherTest, DataFailuresDoNotTurnBatchingOff) {
  auto s = Open("lookup");
  auto b = NewBatcher(*s, Opts(2));
  std::vector<std::vector<float>> bad = {{1}, {9}};  // row 9 does not exist
  std::vector<std::span<const float>> bad_spans(bad.begin(), bad.end());
  EXPECT_THAT(ErrorOf([&] { b->InferMany({}, bad_spans); }), ::testing::StartsWith("onnxruntime: "));
  EXPECT_EQ(b->Mode(), 0);  // the good item alone still ran

  std::vector<std::vector<float>> good = {{1}, {3}};
  auto outs = b->InferMany({}, Spans(good));
  EXPECT_THAT(outs[1][0].data, ElementsAre(6, 7));
  EXPECT_EQ(b->Mode(), 1);

  EXPECT_THAT(ErrorOf([&] { b->InferMany({}, bad_spans); }), ::testing::StartsWith("onnxruntime: "));
  EXPECT_EQ(b->Mode(), 1);  // batches have worked: a failing one is not the model's limit
}

TEST_F(BatcherTest, BatchSizeThatKeepsFailingEndsBatching) {
  auto s = Open("first_two");
  // Groups of three close when full; pairs after the (short) wait.
  BatchOptions opt = Opts(3);
  opt.max_wait = std::chrono::milliseconds(500);
  auto b = NewBatcher(*s, opt);
  auto pair = Items(2), three = Items(3);
  // A full group fails as a batch and runs singly: the batch run and three singles.
  auto failing_group = [&] {
    const uint64_t runs = s->GetStats().items;
    auto outs = b->InferMany({}, Spans(three));
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_THAT(outs[2][0].data, ElementsAre(2, 2, 2));
    EXPECT_EQ(s->GetStats().items, runs + 3 + 3);
  };
  b->InferMany({}, Spans(pair));
  ASSERT_EQ(b->Mode(), 1);
  failing_group();
  failing_group();
  b->InferMany({}, Spans(pair));  // a batch that works again clears the count
  failing_group();
  failing_group();
  EXPECT_EQ(b->Mode(), 1);
  failing_group();  // the third in a row
  EXPECT_EQ(b->Mode(), 2);

  const uint64_t runs = s->GetStats().items;
  b->InferMany({}, Spans(three));
  EXPECT_EQ(s->GetStats().items, runs + 3);  // singles only
}

TEST_F(BatcherTest, CloseAnswersEveryone) {
  auto s = Open("add");
  auto b = NewBatcher(*s, Opts(4));
  b->Close();
  b->Close();
  std::vector<float> item(3);
  EXPECT_EQ(ErrorOf([&] { b->Infer({}, item); }), "runtime: batcher is closed");
}

TEST_F(BatcherTest, CanceledCallerReturns) {
  auto s = Open("add");
  auto b = NewBatcher(*s, NoWait(4));
  std::stop_source stop;
  stop.request_stop();
  std::vector<float> item(3);
  try {
    b->Infer({.stop = stop.get_token()}, item);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kCanceled));
  }
  // The batcher still serves others.
  auto out = b->Infer({}, item);
  EXPECT_THAT(out[0].data, ElementsAre(1, 2, 3));
}

TEST_F(BatcherTest, ManyCallersAtOnce) {
  auto s = Open("add");
  BatchOptions o = Opts(4);
  o.max_wait = std::chrono::milliseconds(1);
  auto b = NewBatcher(*s, o);
  std::vector<std::jthread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<float> item(3, static_cast<float>(t));
        auto out = b->Infer({}, item);
        if (out[0].data == std::vector<float>{t + 1.0f, t + 2.0f, t + 3.0f}) ++right;
        b->Recycle(std::move(out));
      }
    });
  }
  callers.clear();
  EXPECT_EQ(right, 160);
  EXPECT_EQ(b->GroupStats().items, 160u);
}

}  // namespace
}  // namespace tavrel::vision::runtime
