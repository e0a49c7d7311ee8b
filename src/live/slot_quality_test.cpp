#include "live/slot_quality.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/slot_start.h"

namespace tavrel::live {
namespace {

TEST(SlotQualityTest, EffectiveQualityFromRequestViewTierAndKind) {
  SlotView hidden{.visible = false};
  SlotView selected{.visible = true, .selected = true};
  SlotView plain{.visible = true};
  SlotView no_visible{.h = 100};  // absent "visible" counts as visible
  struct Case {
    std::string requested;
    SlotView view;
    int bw;
    bool track;
    Effective want;
  } cases[] = {
      {"", plain, 0, false, {"hd", "", ""}},
      {"hd", hidden, 3, false, {"hd", "", ""}},
      {"ultra", plain, 0, false, {"hd", "", ""}},  // unknown: hd
      {"sd", selected, 0, false, {"sd", "", ""}},
      {"keyframe", selected, 0, false, {"sd", "keyframe", ""}},
      {"paused", plain, 0, false, {"hd", "paused", ""}},  // keeps the quality shown
      {"auto", selected, 0, false, {"hd", "", ""}},
      {"auto", plain, 0, false, {"sd", "", "view"}},
      {"auto", no_visible, 0, false, {"sd", "", "view"}},
      {"auto", hidden, 0, false, {"hd", "paused", "view"}},
      {"auto", selected, 1, false, {"sd", "", "bandwidth"}},
      {"auto", selected, 2, false, {"sd", "keyframe", "bandwidth"}},
      {"auto", plain, 2, false, {"sd", "keyframe", "bandwidth"}},
      {"auto", plain, 2, true, {"hd", "paused", "bandwidth"}},  // a track never shows keyframes only
      {"auto", hidden, 1, false, {"hd", "paused", "view"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveQuality(c.requested, c.view, c.bw, c.track, "hd"), c.want)
        << c.requested << " bw " << c.bw << " track " << c.track;
  }
  EXPECT_EQ(EffectiveQuality("paused", plain, 0, false, "").quality, "sd");
}

TEST(SlotQualityTest, ApplyCases) {
  Effective hd{"hd", "", ""}, sd{"sd", "", ""}, paused{"hd", "paused", ""};
  struct Case {
    const char* name;
    ApplyInput in;
    int want;
  } cases[] = {
      {"stay paused", {.want = paused, .was_paused = true, .same_camera = true, .state = "paused"}, 1},
      {"paused but forced", {.want = paused, .force = true, .was_paused = true, .same_camera = true, .state = "paused"}, 2},
      {"pause other camera", {.want = paused, .was_paused = true, .same_camera = false, .state = "paused"}, 2},
      {"pause a live slot", {.want = paused, .same_camera = true, .state = "live", .quality = "hd"}, 2},
      {"same quality", {.want = hd, .same_camera = true, .state = "live", .quality = "hd"}, 3},
      {"same as pending", {.want = sd, .same_camera = true, .state = "live", .quality = "hd", .pending = "sd"}, 3},
      {"forced restart", {.want = hd, .force = true, .same_camera = true, .state = "live", .quality = "hd"}, 5},
      {"failed quality waits", {.want = hd, .same_camera = true, .state = "live", .quality = "sd", .fallback_waits = true}, 3},
      {"back to the bridge",
       {.want = hd, .same_camera = true, .state = "live", .quality = "hd", .pending = "sd", .bridge_has_quality = true},
       4},
      {"bridge but forced",
       {.want = hd, .force = true, .same_camera = true, .state = "live", .quality = "hd", .pending = "sd",
        .bridge_has_quality = true},
       5},
      {"leave a pause", {.want = hd, .was_paused = true, .same_camera = true, .state = "paused", .quality = "hd"}, 5},
      {"other camera", {.want = hd, .same_camera = false, .state = "live", .quality = "hd"}, 5},
      {"after an error", {.want = hd, .same_camera = true, .state = "error", .quality = "hd"}, 5},
      {"new quality", {.want = sd, .same_camera = true, .state = "live", .quality = "hd"}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyCase(c.in), c.want) << c.name;
}

TEST(SlotQualityTest, RetriesWaitLongerAfterEachFailure) {
  std::vector<int64_t> got;
  for (int n = 0; n < 10; ++n) got.push_back(RetryDelayMs(n) / 1000);
  EXPECT_EQ(got, (std::vector<int64_t>{30, 60, 120, 240, 300, 300, 300, 300, 300, 300}));
  EXPECT_EQ(RetryDelayMs(1000), 300'000);
}

TEST(StartLogTest, KeepsTheLast32) {
  StartLog log;
  for (int i = 0; i < 33; ++i) log.Add({.slot = std::to_string(i)});
  auto list = log.List();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().slot, "1");
  EXPECT_EQ(list.back().slot, "32");
}

TEST(StartLogTest, JsonLeavesOutWhatIsEmpty) {
  EXPECT_EQ(SlotStartJson({.slot = "s", .did = "cam1", .quality = "hd", .connect_ms = 0, .at_ms = 5}).dump(),
            R"({"slot":"s","did":"cam1","quality":"hd","connect_ms":0,"at_ms":5})");
  EXPECT_EQ(SlotStartJson({.slot = "s", .did = "c", .quality = "hd", .source = "dial", .bridged = true, .connect_ms = 3,
                           .keyframe_ms = 9, .keyframe_asked = true, .error = "hd_unavailable", .waited_ms = 15001,
                           .at_ms = 5})
                .dump(),
            R"({"slot":"s","did":"c","quality":"hd","source":"dial","bridged":true,"connect_ms":3,"keyframe_ms":9,)"
            R"("keyframe_asked":true,"error":"hd_unavailable","waited_ms":15001,"at_ms":5})");
}

}  // namespace
}  // namespace tavrel::live
