#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vision/gesture/hold.h"
#include "vision/gesture/raised.h"

namespace tavrel::vision::gesture {
namespace {

using namespace std::chrono_literals;

// A standing person: head top at y 100 (ears), shoulders 80 apart at y 200,
// arms down. Shoulder width 80, so a raised wrist needs y < 80.
std::vector<Keypoint> Standing() {
  std::vector<Keypoint> kp(kKeypoints, Keypoint{0, 400, 0.9f});
  kp[0] = {200, 120, 0.9f};
  kp[1] = {190, 110, 0.9f};
  kp[2] = {210, 110, 0.9f};
  kp[3] = {180, 100, 0.9f};
  kp[4] = {220, 100, 0.9f};
  kp[5] = {160, 200, 0.9f};
  kp[6] = {240, 200, 0.9f};
  kp[7] = {150, 260, 0.9f};
  kp[8] = {250, 260, 0.9f};
  kp[9] = {150, 320, 0.9f};
  kp[10] = {250, 320, 0.9f};
  return kp;
}

TEST(Raised, Table) {
  struct Case {
    const char* name;
    void (*edit)(std::vector<Keypoint>&);
    bool want;
  } cases[] = {
      {"arms down", [](auto&) {}, false},
      {"left wrist exactly a quarter width above", [](auto& k) { k[9].y = 80; }, false},
      {"left wrist a little higher", [](auto& k) { k[9].y = 79.99f; }, true},
      {"right wrist up", [](auto& k) { k[10].y = 50; }, true},
      {"left elbow unsure, right arm still tried",
       [](auto& k) {
         k[9].y = 50, k[7].conf = 0.49f;
         k[10].y = 50;
       },
       true},
      {"left elbow unsure only", [](auto& k) { k[9].y = 50, k[7].conf = 0.49f; }, false},
      {"wrist unsure", [](auto& k) { k[9].y = 50, k[9].conf = 0.2f; }, false},
      {"shoulders at the same x", [](auto& k) { k[9].y = 10, k[6].x = 160; }, false},
      {"a shoulder unsure", [](auto& k) { k[9].y = 10, k[6].conf = 0.1f; }, false},
      {"no confident head point",
       [](auto& k) {
         k[9].y = 10;
         for (int i = 0; i < 5; ++i) k[i].conf = 0.3f;
       },
       false},
      {"only the nose confident: its y is the top",
       [](auto& k) {
         for (int i = 1; i < 5; ++i) k[i].conf = 0;
         k[9].y = 99;  // 120 - 20 = 100
       },
       true},
      {"NaN confidence", [](auto& k) { k[9].y = 10, k[5].conf = std::nanf(""); }, false},
      {"NaN shoulder x", [](auto& k) { k[9].y = 10, k[5].x = std::nanf(""); }, false},
      {"NaN wrist y", [](auto& k) { k[9].y = std::nanf(""); }, false},
      {"NaN head y does not lower the bar",
       [](auto& k) {
         k[9].y = 150;  // above the shoulders, below the head
         for (int i = 0; i < 5; ++i) k[i].y = std::nanf("");
       },
       false},
  };
  for (const Case& c : cases) {
    auto kp = Standing();
    c.edit(kp);
    EXPECT_EQ(Raised(kp), c.want) << c.name;
  }
  EXPECT_FALSE(Raised({}));
  auto up = Standing();
  up[9].y = 10;
  EXPECT_FALSE(Raised(std::span(up).first(16)));
}

// Each step: time in ms, raised, and whether Update answers true.
struct Step {
  int64_t t;
  bool raised;
  bool fires;
};

void Play(Hold& h, const std::vector<Step>& steps) {
  for (const Step& s : steps) EXPECT_EQ(h.Update(s.t, s.raised), s.fires) << "t=" << s.t;
}

TEST(Hold, FiresOnceAfterTheHoldTime) {
  Hold h;
  Play(h, {{10000, true, false},
           {10500, true, false},
           {11000, true, false},
           {11500, true, true},
           {12000, true, false},
           {12500, true, false}});
  EXPECT_EQ(h.Since(), 10000);
}

TEST(Hold, ShortDropKeepsTheHoldLongOneEndsIt) {
  Hold keep;
  Play(keep, {{1000, true, false}, {1500, true, false}, {1700, false, false}, {1900, true, false}, {2500, true, true}});
  EXPECT_EQ(keep.Since(), 1000);
  // Lowered 0.4 s after the last raised picture: over.
  Hold ended;
  Play(ended, {{1000, true, false}, {2000, true, false}, {2400, false, false}, {2500, true, false}});
  EXPECT_EQ(ended.Since(), 2500);
  // And it can fire again after its new start.
  Play(ended, {{3000, true, false}, {3500, true, false}, {4000, true, true}});
}

TEST(Hold, GapOverOneSecondRestarts) {
  Hold h;
  Play(h, {{0, true, false}, {1200, true, false}});
  EXPECT_EQ(h.Since(), 1200);
  Play(h, {{2200, true, false}, {2700, true, true}});
}

TEST(Hold, OwnHoldTimeAndTimeGoingBack) {
  Hold h;
  h.hold = 300ms;
  Play(h, {{1000, true, false}, {1300, true, true}});
  // Pictures from before the hold neither end it nor fire it again.
  Play(h, {{900, false, false}, {800, true, false}, {1400, true, false}});
  // Extreme times do not overflow.
  Hold far;
  Play(far, {{INT64_MIN, true, false}, {INT64_MAX, true, false}, {INT64_MAX, false, false}});
}

}  // namespace
}  // namespace tavrel::vision::gesture
