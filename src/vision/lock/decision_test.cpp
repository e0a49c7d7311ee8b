// Decision records and the hook table: what a record holds, when records
// are built, and hooks that throw, block, or try to change the table.
#include "vision/lock/decision.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "vision/lock/descriptor.h"
#include "vision/lock/lock_testing.h"

namespace tavrel::lock {
namespace {

using namespace std::chrono_literals;
using testing::Detection;
using testing::ObjectLock;
using testing::Person;
using testing::Rig;

constexpr Rect kBox{0.4f, 0.4f, 0.5f, 0.6f};

// Keeps every record it is given.
struct Collector {
  std::mutex mu;
  std::vector<Decision> got;
  DecisionHook Hook() {
    return [this](Decision d) {
      std::lock_guard l(mu);
      got.push_back(std::move(d));
    };
  }
  std::vector<Decision> Take() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

// A hook removed when the test ends, whatever happens.
struct Registered {
  std::function<void()> remove;
  explicit Registered(DecisionHook fn) : remove(AddDecisionHook(std::move(fn))) {}
  ~Registered() { remove(); }
};

// Appearance lock "a" and bicycle lock "b" on their objects, a zone and a
// disarmed lock beside them.
struct DecisionRig : Rig {
  DecisionRig() {
    scene.objects = {{kBox, {200, 30, 30}}, {{0.1f, 0.5f, 0.2f, 0.7f}, {30, 30, 200}}};
    Repaint();
    Lock off = ObjectLock("off", kBox);
    off.armed = false;
    Set({ObjectLock("a", kBox), ObjectLock("b", {0.1f, 0.5f, 0.2f, 0.7f}, "bicycle"), testing::ZoneLock("z", kBox),
         off},
        DayReference());
    Frame(0);
  }
};

TEST(DecisionTest, RecordsComeOnlyWhileAHookListensAndOnlyForArmedObjectLocks) {
  DecisionRig rig;
  Collector c;
  rig.Frame(500);  // no hook yet: nothing to receive it
  {
    Registered h(c.Hook());
    rig.Frame(500, {}, {Detection("bicycle", {0.1f, 0.5f, 0.2f, 0.7f})});
    const std::vector<Decision> got = c.Take();
    ASSERT_EQ(got.size(), 2u);
    const Decision& a = got[0].lock_id == "a" ? got[0] : got[1];
    const Decision& b = got[0].lock_id == "b" ? got[0] : got[1];
    EXPECT_EQ(a.at_ms, rig.now_ms);
    EXPECT_EQ(a.state, State::kInPlace);
    EXPECT_FLOAT_EQ(a.similarity, 1.0f);
    EXPECT_FLOAT_EQ(a.same_threshold, 0.75f);
    EXPECT_FLOAT_EQ(a.disp_threshold, 0.15f);
    EXPECT_EQ(a.refs, 1);
    EXPECT_FALSE(a.object);
    EXPECT_EQ(a.obs, "");
    EXPECT_EQ(a.people, 0);
    EXPECT_EQ(a.nearest_m, -1);
    EXPECT_GT(a.brightness, 0);
    EXPECT_TRUE(b.object);
    EXPECT_FLOAT_EQ(b.same_threshold, 0.62f);
    EXPECT_TRUE(b.detected);
    EXPECT_FLOAT_EQ(b.iou, 1.0f);
    EXPECT_FLOAT_EQ(b.iou_limit, 0.7f);
    EXPECT_FLOAT_EQ(b.min_meters, 0.15f);
    EXPECT_EQ(b.obs, "present");
    EXPECT_GE(b.similarity, 0.62f);
  }
  rig.Frame(500);
  EXPECT_TRUE(c.Take().empty());
}

TEST(DecisionTest, AppearanceSimilarityIsThatOfTheBoxAsItLooksNow) {
  DecisionRig rig;
  Collector c;
  Registered h(c.Hook());
  rig.scene.objects[0].box = Shifted(kBox, 0.02f, 0.01f);
  rig.Repaint();
  rig.Frame(500);
  const LockState& s = *rig.monitor.state("a");
  const Luma luma = LumaOf(rig.pic);
  const float want = Similarity(Descriptor(luma, kBox.x0, kBox.y0, kBox.x1, kBox.y1), s.refs[0][0].desc);
  ASSERT_LT(want, 0.99f);
  int seen = 0;
  for (const Decision& d : c.Take()) {
    if (d.lock_id != "a") continue;
    ++seen;
    EXPECT_EQ(d.similarity, want);
  }
  EXPECT_EQ(seen, 1);
}

TEST(DecisionTest, CountsPeopleNearTheWidenedBoxAndDetectionsOnlyWithoutTracks) {
  DecisionRig rig;
  Collector c;
  Registered h(c.Hook());
  auto record_a = [&](std::vector<Track> tracks, std::vector<Object> objects) {
    rig.Frame(500, std::move(tracks), std::move(objects));
    for (const Decision& d : c.Take()) {
      if (d.lock_id == "a") return d;
    }
    ADD_FAILURE() << "no record";
    return Decision{};
  };
  const Rect far{0.8f, 0.1f, 0.9f, 0.4f};
  const Rect beside = testing::PersonBeside(kBox, 0.3, 0.4f, 320, 180);  // within the half-size margin
  Decision d = record_a({Person(1, far)}, {});
  EXPECT_EQ(d.people, 0);
  EXPECT_EQ(d.nearest_m, -1);
  d = record_a({Person(1, far), Person(2, beside), testing::Thing(3, "car", kBox)}, {Detection("person", beside)});
  EXPECT_EQ(d.people, 1);
  EXPECT_NEAR(d.nearest_m, 0.3, 0.01);
  EXPECT_EQ(d.vehicles, 1);
  // Without tracks, the person detections stand in for them.
  d = record_a({}, {Detection("person", beside), Detection("car", kBox)});
  EXPECT_EQ(d.people, 1);
  EXPECT_NEAR(d.nearest_m, 0.3, 0.01);
  EXPECT_EQ(d.vehicles, 0);
}

TEST(DecisionTest, EachRemoveDeletesOnlyItsOwnHookOnce) {
  DecisionRig rig;
  std::atomic<int> calls[3] = {0, 0, 0};
  auto counter = [&](int i) { return [&calls, i](Decision) { ++calls[i]; }; };
  const DecisionHook same = counter(1);
  std::function<void()> remove0 = AddDecisionHook(counter(0));
  std::function<void()> remove1 = AddDecisionHook(same);
  std::function<void()> remove2 = AddDecisionHook(same);  // the same function twice
  rig.Frame(500);
  EXPECT_EQ(calls[0], 2);  // locks a and b
  EXPECT_EQ(calls[1], 4);
  remove0();
  remove0();
  remove1();
  remove1();
  rig.Frame(500);
  EXPECT_EQ(calls[0], 2);
  EXPECT_EQ(calls[1], 6);  // the second registration still receives
  remove2();
  rig.Frame(500);
  EXPECT_EQ(calls[1], 6);
}

TEST(DecisionTest, AHookCannotAddOrRemoveHooksAndTheFrameGoesOn) {
  DecisionRig rig;
  Collector c;
  std::atomic<int> refused{0};
  std::function<void()> other = AddDecisionHook([](Decision) {});
  Registered greedy([&](Decision) {
    for (auto change : {std::function<void()>([] { AddDecisionHook([](Decision) {}); }), other}) {
      try {
        change();
      } catch (const Error& e) {
        refused += e.Is(kErrHookFromHook);
      }
    }
  });
  Registered keep(c.Hook());
  rig.Frame(500);
  EXPECT_EQ(refused, 4);  // two locks, two attempts each
  EXPECT_EQ(c.Take().size(), 2u);
  other();  // outside a hook it works
}

TEST(DecisionTest, AHookThatRunsAnotherMonitorIsStillRefusedAfterwards) {
  DecisionRig outer, inner;
  int depth = 0, refused = 0;
  Registered hook([&](Decision) {
    if (depth > 0) return;
    ++depth;
    inner.Frame(500);  // delivers to this hook again, one level down
    --depth;
    try {
      AddDecisionHook([](Decision) {});
    } catch (const Error& e) {
      refused += e.Is(kErrHookFromHook);
    }
  });
  outer.Frame(500);
  EXPECT_EQ(refused, 2);
}

// Records are built in storage each thread keeps: a monitor that a hook
// runs builds its own, and the hooks after it still read the outer record.
TEST(DecisionTest, ARecordOutlivesTheRecordsOfAMonitorRunByAHook) {
  DecisionRig outer, inner;
  // Ids too long to be kept inside the string itself.
  const std::string kOuter = "lock_0123456789abcdef", kInner = "lock_fedcba9876543210";
  outer.Set({ObjectLock(kOuter, kBox)}, outer.DayReference());
  inner.Set({ObjectLock(kInner, kBox)}, inner.DayReference());
  outer.Frame(0);
  inner.Frame(0);
  bool running = false;
  Registered first([&](const Decision& d) {
    if (running || d.lock_id != kOuter) return;
    running = true;
    inner.Frame(500);
    running = false;
  });
  std::vector<std::string> seen;
  Registered second([&](const Decision& d) { seen.push_back(d.lock_id + " " + std::to_string(d.at_ms)); });
  outer.Frame(600);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, kInner.size()), kInner);
  EXPECT_EQ(seen[1].substr(0, kOuter.size()), kOuter);
  EXPECT_NE(seen[0].substr(kInner.size()), seen[1].substr(kOuter.size()));
}

TEST(DecisionTest, AThrowingHookIsLoggedOnceAndTheOthersStillReceive) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  {
    DecisionRig rig;
    Collector c;
    Registered bad([](Decision) { throw std::runtime_error("queue full"); });
    Registered odd([](Decision) { throw 7; });
    Registered keep(c.Hook());
    for (int i = 0; i < 5; ++i) rig.Frame(500);
    EXPECT_EQ(c.Take().size(), 10u);
  }
  log::SetSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("lock: decision hook failed"), std::string::npos);
  EXPECT_NE(lines[0].find("queue full"), std::string::npos);
}

TEST(DecisionTest, AHookBlockingOneCameraLetsOtherCamerasDeliver) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  std::atomic<int> others{0};
  const std::thread::id slow = std::this_thread::get_id();
  Registered hook([&](Decision) {
    if (std::this_thread::get_id() != slow) {
      ++others;
      return;
    }
    std::unique_lock l(mu);
    blocked = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return release; });
  });
  std::thread other([&] {
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 10s, [&] { return blocked; });
    }
    DecisionRig rig;  // its own monitor, as another camera
    rig.Frame(500);
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  });
  DecisionRig rig;
  const auto start = std::chrono::steady_clock::now();
  rig.Frame(500);
  other.join();
  EXPECT_EQ(others, 4);  // both frames of the other camera, while this one was held
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Run under ThreadSanitizer too: 8 camera tasks deliver to two hooks while
// a third is added and removed again and again.
TEST(DecisionTest, EightCamerasDeliverWhileHooksComeAndGo) {
  Collector c;
  std::atomic<int> second{0};
  Registered a(c.Hook());
  Registered b([&](Decision) { ++second; });
  constexpr int kCameras = 8, kFrames = 12;
  std::atomic<bool> done{false};
  std::atomic<int> churn{0};
  std::thread changer([&] {
    while (!done) {
      std::function<void()> remove = AddDecisionHook([](Decision d) { (void)d.lock_id.size(); });
      remove();
      ++churn;
    }
  });
  std::vector<std::thread> cameras;
  for (int i = 0; i < kCameras; ++i) {
    cameras.emplace_back([] {
      DecisionRig rig;
      for (int f = 0; f < kFrames; ++f) rig.Frame(500);
    });
  }
  for (std::thread& t : cameras) t.join();
  done = true;
  changer.join();
  // Each camera's first frame too; two armed object locks each.
  EXPECT_EQ(c.Take().size(), size_t(kCameras * (kFrames + 1) * 2));
  EXPECT_EQ(second, kCameras * (kFrames + 1) * 2);
  EXPECT_GT(churn, 0);
}

TEST(DecisionTest, LessSensitive) {
  const struct {
    const char* level;
    int steps;
    LessSensitiveResult want;
  } cases[] = {
      {"high", 1, {Sensitivity::kMedium, false}}, {"high", 5, {Sensitivity::kLow, true}},
      {"", 0, {Sensitivity::kMedium, false}},     {"low", -2, {Sensitivity::kLow, false}},
      {"medium", 1, {Sensitivity::kLow, false}},  {"medium", 2, {Sensitivity::kLow, true}},
      {"high", 0, {Sensitivity::kHigh, false}},   {"odd", 1 << 30, {Sensitivity::kLow, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(LessSensitive(c.level, c.steps), c.want) << c.level << " " << c.steps;
}

TEST(DecisionTest, MeanBrightnessOfABox) {
  testing::Scene scene;
  scene.objects = {{kBox, {100, 100, 100}}};
  const Luma luma = LumaOf(scene.Paint());
  EXPECT_EQ(luma.Mean({0.45f, 0.4f, 0.45f, 0.6f}), 0);  // zero width
  EXPECT_EQ(Luma().Mean(kBox), 0);
  // Stripes of 100 and 50: the samples of the inner box see both equally.
  const float inner = luma.Mean({0.41f, 0.41f, 0.49f, 0.59f});
  EXPECT_GT(inner, 60);
  EXPECT_LT(inner, 90);
}

}  // namespace
}  // namespace tavrel::lock
