// The app's queries of recorded video: JSON shapes, merging, look-back,
// calendar days across clock shifts, the storage report and clip states.
#include <gtest/gtest.h>

#include "base/json.h"
#include "recording/manager.h"
#include "recording/manager_testing.h"
#include "store/events.h"
#include "store/review.h"

namespace tavrel::recording {
namespace {

using json::OrderedJson;

constexpr int64_t kHour = 3'600'000;

class QueriesTest : public testing::ManagerFixture {
 protected:
  void Segment(const std::string& quality, int64_t start, int64_t end, const std::string& did = "cam1", int64_t bytes = 1) {
    store::AddSegment(*store_, {0, did, quality, start, end, bytes, "Recordings/" + did + "/" + quality + std::to_string(start) + ".mp4"});
  }
  void Displayed(const std::string& id, int64_t start, int64_t end, const std::string& kind = "person_unknown") {
    store::Event e;
    e.id = id;
    e.kind = kind;
    e.did = "cam1";
    e.start_ms = start;
    e.end_ms = end;
    store::PutEvent(*store_, e);
    store::Review r;
    r.event.id = id;
    r.kind = kind;
    r.kinds = {kind};
    r.end_ms = end;
    r.merged_count = 0;
    store::PutReview(*store_, r);
  }
  static std::vector<std::string> Keys(const OrderedJson& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  const int64_t t_ = 1'767'268'800'000;  // 2026-01-01 12:00 UTC
};

TEST_F(QueriesTest, TimelineMergesNearSegmentsPerQualityAndClampsToTheWindow) {
  Manager m(MakeConfig());
  Segment("hd", t_, t_ + 60'000);
  Segment("sd", t_ + 30'000, t_ + 61'300);
  Segment("hd", t_ + 61'200, t_ + 120'000);   // 1.2 s gap: joins
  Segment("hd", t_ + 121'600, t_ + 180'000);  // 1.6 s gap: a new range
  const OrderedJson tl = m.Timeline("cam1", t_ + 10'000, t_ + 170'000);
  EXPECT_EQ(Keys(tl), (std::vector<std::string>{"timezone", "ranges", "highlights", "motion"}));
  EXPECT_EQ(tl["timezone"], "UTC");
  EXPECT_EQ(tl["ranges"].dump(),
            OrderedJson::parse(R"([{"start_ms":1767268810000,"end_ms":1767268920000,"quality":"hd"},
                                   {"start_ms":1767268830000,"end_ms":1767268861300,"quality":"sd"},
                                   {"start_ms":1767268921600,"end_ms":1767268970000,"quality":"hd"}])")
                .dump());
  const OrderedJson empty = m.Timeline("nobody", t_, t_ + 1000);
  EXPECT_EQ(empty.dump(), R"({"timezone":"UTC","ranges":[],"highlights":[],"motion":[]})");
}

TEST_F(QueriesTest, HighlightsLookBackSixHours) {
  Manager m(MakeConfig());
  Displayed("five", t_ - 5 * kHour, t_ + 1000);
  Displayed("seven", t_ - 7 * kHour, t_ + 1000);
  Displayed("over", t_ - 2 * kHour, t_ - kHour);
  Displayed("in", t_ + 5000, t_ + 6000, "mystery");
  const OrderedJson h = m.Timeline("cam1", t_, t_ + 10'000)["highlights"];
  ASSERT_EQ(h.size(), 2u) << h.dump();
  EXPECT_EQ(h[0].dump(), OrderedJson::parse(R"({"event_id":"five","kind":"person_unknown","start_ms":1767250800000,
      "end_ms":1767268801000,"label_key":"event.stranger","thumb":"/v1/events/five/snapshot","merged_count":1})").dump());
  EXPECT_EQ(h[1]["label_key"], "event.mystery");
}

TEST_F(QueriesTest, DaysCountCalendarDaysAcrossClockShifts) {
  Config c = MakeConfig();
  c.location = base::Zone::Named("Europe/Berlin");
  Manager m(std::move(c));
  // 2026-03-29 02:00 (CET) skips to 03:00; 2026-10-25 03:00 (CEST) goes back.
  const int64_t mar29 = 1'774'738'800'000;  // 2026-03-29 00:00 CET
  // 23 hours after it: 00:30 of the 30th.
  Segment("hd", mar29 + 23 * kHour + 30 * 60'000, mar29 + 23 * kHour + 31 * 60'000);
  Displayed("late", mar29 + 22 * kHour + 10 * 60'000, mar29 + 22 * kHour + 11 * 60'000);  // 23:10 of the 29th
  const OrderedJson march = m.Days("cam1", 2026, 3);
  ASSERT_EQ(march.size(), 31u);
  EXPECT_EQ(march[28].dump(), R"({"date":"2026-03-29","video":false,"events":1})");
  EXPECT_EQ(march[29].dump(), R"({"date":"2026-03-30","video":true,"events":0})");
  const int64_t oct25 = 1'792'879'200'000;  // 2026-10-25 00:00 CEST
  Segment("hd", oct25 + 24 * kHour + 30 * 60'000, oct25 + 24 * kHour + 31 * 60'000);  // 24.5 hours after it: 23:30 of the 25th, a 25 h day
  const OrderedJson october = m.Days("cam1", 2026, 10);
  ASSERT_EQ(october.size(), 31u);
  EXPECT_EQ(october[24]["video"], true);
  EXPECT_EQ(october[25]["video"], false);
  EXPECT_EQ(october[30]["date"], "2026-10-31");
}

TEST_F(QueriesTest, StorageReport) {
  Manager m(MakeConfig());
  FreeBytes([] { return int64_t{-1}; });
  Settings("cont", "continuous", "sd");
  Segment("sd", t_ - 60'000, t_, "cont", 1000);
  // Pinned 9 GiB of a 10 GiB limit is near it.
  store::Event e;
  e.id = "pinned";
  e.did = "cont";
  e.kind = "vehicle";
  e.pinned = true;
  store::PutEvent(*store_, e);
  store::PutEventClip(*store_, {"pinned", 1, "cont", "hd", 0, 1, 9 * kGiB, "Events/p"});
  for (int i = 0; i < 25; ++i) m.System({0, "storage.low", "", t_ + i, std::to_string(i)});
  m.System({0, "storage.ring_pruned", "cont", t_ + 100, "5"});
  m.System({0, "clock.adjusted", "", t_ + 99, ""});
  m.System({0, "recording.paused", "", t_ + 98, ""});
  const OrderedJson s = m.Storage({"cont", "plain"});
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"retention_days", "event_retention_days", "ring_bytes", "events_bytes",
                                               "pinned_bytes_limit", "ring_used_bytes", "events_used_bytes",
                                               "pinned_used_bytes", "pinned_near_limit", "free_bytes",
                                               "free_floor_bytes", "estimated_ring_days", "ring_auto",
                                               "events_bytes_per_day", "events_days_estimated", "events_days_effective",
                                               "events_limited_by", "per_camera", "system_events"}));
  EXPECT_EQ(s["ring_used_bytes"], 1000);
  EXPECT_EQ(s["pinned_used_bytes"], 9 * kGiB);
  EXPECT_EQ(s["pinned_near_limit"], true);
  EXPECT_TRUE(s["free_bytes"].is_null());
  EXPECT_EQ(s["free_floor_bytes"], 5368709120);
  EXPECT_TRUE(s["ring_auto"].is_null());
  EXPECT_TRUE(s["events_bytes_per_day"].is_null());
  EXPECT_EQ(s["events_limited_by"], "days");
  ASSERT_EQ(s["per_camera"].size(), 2u);
  const OrderedJson& plain = s["per_camera"][1];
  EXPECT_EQ(Keys(plain), (std::vector<std::string>{"did", "mode", "continuous_quality", "audio", "bytes_per_day",
                                                   "ring_bytes", "ring_used_bytes", "recording", "ring_days_estimated",
                                                   "ring_days_effective", "limited_by"}));
  EXPECT_EQ(plain["mode"], "events");
  EXPECT_EQ(plain["continuous_quality"], "hd");
  EXPECT_EQ(plain["ring_bytes"], 0);  // events mode, no ring running
  EXPECT_GT(s["per_camera"][0]["ring_bytes"].get<int64_t>(), 0);  // continuous
  const OrderedJson& ev = s["system_events"];
  ASSERT_EQ(ev.size(), 20u);
  EXPECT_EQ(ev[0].dump(), R"({"kind":"clock.adjusted","at_ms":1767268800099})");
  EXPECT_EQ(ev[1].dump(), R"({"kind":"storage.low","at_ms":1767268800024,"detail":"24"})");

  store::PutEventClip(*store_, {"pinned", 1, "cont", "hd", 0, 1, 9 * kGiB - kGiB / 10, "Events/p"});
  FreeBytes([] { return int64_t{7} * kGiB; });
  const OrderedJson s2 = m.Storage({});
  EXPECT_EQ(s2["pinned_near_limit"], false);
  EXPECT_EQ(s2["free_bytes"], 7 * kGiB);
  EXPECT_EQ(s2["per_camera"].dump(), "[]");
}

TEST_F(QueriesTest, ClipStates) {
  Manager m(MakeConfig());
  EXPECT_EQ(m.Clip("none").dump(), R"({"available":false,"state":"none"})");
  store::Event e;
  e.id = "e";
  e.did = "cam1";
  e.kind = "vehicle";
  e.start_ms = t_ - 60'000;
  e.end_ms = t_;
  store::PutEvent(*store_, e);
  m.EventUpdate({"e", "cam1", "vehicle", e.start_ms, e.end_ms, true});
  EXPECT_EQ(m.Clip("e").dump(), R"({"available":false,"state":"recording"})");
  store::EventClip c{"e", 1, "cam1", "hd", t_ - 70'000, t_ + 10'000, 100, "Events/e", "H264", 640, 360, 25};
  c.pre_roll_ms = 10'000;
  store::PutEventClip(*store_, c);
  c.part = 2;
  c.start_ms = t_ + 10'000;
  c.end_ms = t_ + 20'500;
  c.pre_roll_ms = 0;
  c.post_roll_ms = 500;
  c.truncated = true;
  store::PutEventClip(*store_, c);
  const OrderedJson ready = m.Clip("e");
  EXPECT_EQ(ready["available"], true);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["duration"], 90.5);
  EXPECT_EQ(ready["pre_roll"], 10.0);
  EXPECT_EQ(ready["post_roll"], 0.5);
  EXPECT_EQ(ready["parts"], 2);
  EXPECT_EQ(ready["bytes"], 200);
  EXPECT_EQ(ready["truncated"], true);
  EXPECT_EQ(ready["fps"], 25.0);
  EXPECT_EQ(ready["expires_at"], (int64_t{30} * 86'400'000 + t_ + 20'500) / 1000);
  store::SetEventPinned(*store_, "e", true);
  store::SetClipsPinned(*store_, "e", true);
  EXPECT_TRUE(m.Clip("e")["expires_at"].is_null());
  store::ExpireClip(*store_, "e", 2);
  EXPECT_EQ(m.Clip("e").dump(), R"({"available":false,"state":"expired","parts":2})");
}

}  // namespace
}  // namespace tavrel::recording
