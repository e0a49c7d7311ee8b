#include "vision/pipeline/buffered.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

// An observer that holds the delivery task until released.
class Gate : public Observer {
 public:
  void Observe(Observation o) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    got_.push_back(std::move(o));
  }
  void WaitEntered() {
    ASSERT_TRUE(WaitUntil(mu_, cv_, [&] { return entered_; }));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<Observation> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ = false, open_ = false;
  std::vector<Observation> got_;
};

Observation Of(std::string_view kind, uint64_t id = 0) {
  Observation o;
  o.kind = kind;
  o.camera = "c";
  o.track_id = id;
  return o;
}

TEST(Buffered, FullQueueDropsOthersButKeepsTheReservedKindsAndLogsOncePerBurst) {
  Gate gate;
  std::vector<std::string> logs;
  Buffered b(gate, 4, BufferedOptions{.reserve = 7, .logf = [&](const std::string& m) { logs.push_back(m); }});
  b.Observe(Of("track_updated", 0));
  gate.WaitEntered();  // the first is being delivered, the queue is empty
  for (uint64_t i = 1; i <= 4; ++i) b.Observe(Of("track_updated", i));
  b.Observe(Of("track_updated", 5));  // full
  b.Observe(Of("vehicle_seen", 6));   // full
  const char* reserved[] = {"track_ended",     "person_identified", "stranger_confirmed", "person_unresolved",
                            "identity_linked", "lock_event",        "lock_state"};
  uint64_t id = 10;
  for (const char* k : reserved) b.Observe(Of(k, id++));
  b.Observe(Of("track_ended", 99));  // beyond the reserve too
  EXPECT_EQ(b.Dropped(), 3u);
  EXPECT_EQ(logs.size(), 1u) << "one line for the burst";

  gate.Open();
  b.Close();
  std::vector<Observation> got = gate.got();
  ASSERT_EQ(got.size(), 12u) << "every queued one is delivered by Close";
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].track_id, i);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(got[5 + i].kind, reserved[i]) << "in queue order";

  b.Observe(Of("track_ended", 100));
  EXPECT_EQ(b.Dropped(), 4u) << "after Close: dropped, never delivered";
  EXPECT_EQ(gate.got().size(), 12u);
}

TEST(Buffered, PictureBytesAreBoundedReservedKindsLoseOnlyTheirPictures) {
  Gate gate;
  Buffered b(gate, 100, BufferedOptions{.max_picture_bytes = 3 * 100 * 100 * 2});
  auto with_picture = [](std::string_view kind) {
    Observation o = Of(kind);
    o.frame = std::make_shared<const img::RGB>(img::RGB::Black(100, 100));
    return o;
  };
  b.Observe(Of("camera_mode"));
  gate.WaitEntered();
  b.Observe(with_picture("track_started"));
  b.Observe(with_picture("track_snapshot"));
  b.Observe(with_picture("track_started"));  // over the bound: dropped
  b.Observe(with_picture("lock_event"));     // reserved: kept without the picture
  b.Observe(Of("track_updated"));            // no picture: fine
  EXPECT_EQ(b.Dropped(), 1u);
  EXPECT_EQ(b.PicturesDropped(), 1u);
  gate.Open();
  b.Close();
  std::vector<Observation> got = gate.got();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].kind, "lock_event");
  EXPECT_EQ(got[3].frame, nullptr);
}

TEST(Buffered, WritesTheQueueLengthIntoTheTrace) {
  Gate gate;
  Buffered b(gate, 10);
  b.Observe(Of("camera_mode"));
  gate.WaitEntered();
  b.Observe(Of("track_updated"));
  Observation traced = Of("track_started");
  traced.trace = std::make_shared<Trace>();
  auto trace = traced.trace;
  b.Observe(std::move(traced));
  EXPECT_EQ(trace->info->at("obs_queue"), 1);
  gate.Open();
}

}  // namespace
}  // namespace tavrel::vision::pipeline
