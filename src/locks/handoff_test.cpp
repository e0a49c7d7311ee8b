#include "locks/handoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "locks/lock_schedule.h"
#include "locks/locks_testing.h"

namespace tavrel::locks {
namespace {

using json::Json;

const base::Zone kUtc;

// 2026-01-05 (a Monday) at hh:mm:ss UTC.
int64_t At(int hh, int mm, int ss) { return kUtc.Instant(*rules::ParseDate("2026-01-05"), hh * 3600 + mm * 60 + ss); }

std::string Zone(const std::string& shape) {
  return R"({"name":"Drive","kind":"zone","triggers":{"moved":false,"removed":false,"touched":false,)"
         R"("entered":true},"shape":)" +
         shape + "}";
}

TEST(ArmingTest, SwitchThenSchedule) {
  struct Case {
    const char* name;
    bool armed;
    Json schedule;
    bool want;
  };
  const std::vector<Case> cases = {
      {"switch off", false, Json::parse(R"({"mode":"always"})"), false},
      {"always", true, Json::parse(R"({"mode":"always"})"), true},
      {"empty mode", true, Json::parse(R"({"mode":""})"), true},
      {"no schedule", true, Json(), true},
      {"unreadable", true, Json::parse(R"({"mode":"window","from":7})"), true},
      {"not an object", true, Json::parse("[1]"), true},
      {"other mode", true, Json::parse(R"({"mode":"later","from":"09:00","to":"10:00"})"), true},
      {"inside a window", true, Json::parse(R"({"mode":"window","from":"07:00","to":"08:00"})"), true},
      {"outside a window", true, Json::parse(R"({"mode":"window","from":"09:00","to":"10:00"})"), false},
      {"window on another day", true, Json::parse(R"({"mode":"window","from":"07:00","to":"08:00","days":[2]})"),
       false},
      {"window that does not compile", true, Json::parse(R"({"mode":"window","from":"7","to":"08:00"})"), false},
      {"rule schedule", true,
       Json::parse(R"({"mode":"schedule","windows":[{"from":"07:00","to":"08:00","days":[1]}]})"), true},
      {"rule schedule off", true,
       Json::parse(
           R"({"mode":"schedule","windows":[{"from":"07:00","to":"08:00"}],"override":{"state":"off","until_ms":)" +
           std::to_string(At(23, 0, 0)) + "}}"),
       false},
      {"switch off in a window", false, Json::parse(R"({"mode":"window","from":"07:00","to":"08:00"})"), false},
  };
  for (const Case& c : cases) {
    LockDef def = Defaults();
    def.schedule = c.schedule;
    EXPECT_EQ(LockArmed(c.armed, def, At(7, 30, 0), kUtc), c.want) << c.name;
  }
}

TEST(LockOfTest, FillsTheMonitorRecord) {
  store::StoredLock row = RowOf("lock_0000000000000001", "cam1",
                                R"({"name":"Bike","kind":"object","class":"bicycle",)"
                                R"("shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}},)"
                                R"("triggers":{"loitering":{"enabled":true,"seconds":30},)"
                                R"("occluded":{"enabled":true,"seconds":20}},"exclude_group_ids":null})");
  auto l = LockOf(row, At(7, 0, 0), kUtc);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->id, row.id);
  EXPECT_EQ(l->kind, lock::LockKind::kObject);
  EXPECT_FLOAT_EQ(l->box.x0, 0.1f);
  EXPECT_FLOAT_EQ(l->box.y1, 0.6f);
  EXPECT_EQ(l->zone, nullptr);
  EXPECT_TRUE(l->polygon.empty());
  EXPECT_EQ(l->cls, "bicycle");
  EXPECT_TRUE(l->moved && l->removed && l->touched && !l->entered);
  EXPECT_EQ(l->loiter, lock::Duration(30'000));
  EXPECT_FLOAT_EQ(l->near_meters, 0.5f);
  EXPECT_TRUE(l->occluded);
  EXPECT_EQ(l->occluded_for, lock::Duration(20'000));
  EXPECT_EQ(l->sensitivity, lock::Sensitivity::kMedium);
  EXPECT_FALSE(l->include_family);
  EXPECT_TRUE(l->armed);

  row.armed = false;
  EXPECT_FALSE(LockOf(row, At(7, 0, 0), kUtc)->armed);
  auto tuned = LockOf(row, At(7, 0, 0), kUtc, [](std::string_view, std::string_view configured) {
    return configured == "medium" ? std::string("low") : std::string();
  });
  EXPECT_EQ(tuned->sensitivity, lock::Sensitivity::kLow);
}

TEST(LockOfTest, DistanceFamilyAndZoneTriggers) {
  LockDef def = Decode(RowOf("lock_0000000000000001", "cam1", kBoxLock).definition, "", nullptr);
  store::StoredLock row = RowOf("lock_0000000000000001", "cam1", kBoxLock);
  def.triggers.distance_m = 0.0;
  EXPECT_FLOAT_EQ(LockOf(row, def, 0, kUtc)->near_meters, -1.0f);
  def.triggers.distance_m.reset();
  EXPECT_FLOAT_EQ(LockOf(row, def, 0, kUtc)->near_meters, 0.5f);
  def.exclude_group_ids.emplace();
  EXPECT_TRUE(LockOf(row, def, 0, kUtc)->include_family);
  // A stored definition no validation has seen stays within range.
  def.triggers.loitering = {true, INT64_MAX};
  def.triggers.occluded = {true, -5};
  EXPECT_EQ(LockOf(row, def, 0, kUtc)->loiter, lock::Duration((int64_t{1} << 40) * 1000));
  EXPECT_EQ(LockOf(row, def, 0, kUtc)->occluded_for, lock::Duration(0));

  LockDef zone =
      Decode(RowOf("lock_0000000000000002", "cam1", Zone(R"({"polygon":[[0.1,0.1],[0.5,0.1],[0.1,0.5]]})")).definition,
             "", nullptr);
  zone.triggers.occluded.enabled = true;  // as a store might hold it
  auto z = LockOf(row, zone, 0, kUtc);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->kind, lock::LockKind::kZone);
  EXPECT_FALSE(z->occluded);
  EXPECT_EQ(z->occluded_for, lock::Duration(0));
  ASSERT_NE(z->zone, nullptr);
  EXPECT_EQ(z->polygon.size(), 3u);
  EXPECT_FLOAT_EQ(z->box.x1, 0.5f);
}

TEST(LockOfTest, LeavesOutWhatCannotBeWatched) {
  store::StoredLock row = RowOf("lock_0000000000000001", "cam1", kBoxLock);
  LockDef def = Decode(row.definition, "", nullptr);
  auto with_shape = [&](const char* shape) {
    LockDef d = def;
    d.kind = "zone";
    d.shape = Json::parse(shape);
    return LockOf(row, d, 0, kUtc);
  };
  EXPECT_FALSE(with_shape(R"({"polygon":[[0.1,0.1],[0.5,0.1]]})").has_value());
  EXPECT_FALSE(with_shape(R"({})").has_value());
  EXPECT_FALSE(with_shape(R"({"polygon":"x"})").has_value());
  EXPECT_FALSE(with_shape(R"("box")").has_value());
  EXPECT_FALSE(with_shape(R"({"include":[]})").has_value());
  auto holed = with_shape(R"({"include":[{"type":"rect","x":0.2,"y":0.2,"w":0.4,"h":0.4}],)"
                          R"("exclude":[{"type":"ellipse","cx":0.4,"cy":0.4,"rx":0.05,"ry":0.05}]})");
  ASSERT_TRUE(holed.has_value());
  EXPECT_NE(holed->zone, nullptr);
  EXPECT_TRUE(holed->polygon.empty());
  EXPECT_FLOAT_EQ(holed->box.x0, 0.2f);

  row.definition = "{not json";
  EXPECT_FALSE(LockOf(row, 0, kUtc).has_value());
}

TEST(SignatureTest, EveryFieldCountsAndTheZoneByPresence) {
  store::StoredLock row = RowOf("lock_0000000000000001", "cam1", kBoxLock);
  lock::Lock base = *LockOf(row, 0, kUtc);
  const std::string sig = LockSignature({base});
  EXPECT_EQ(LockSignature({base}), sig);
  EXPECT_EQ(LockSignature({}), "[]");
  // The signature is the JSON text of the list.
  Json list = Json::parse(LockSignature({base, base}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], base.id);
  EXPECT_TRUE(list[0]["zone"].is_null());
  EXPECT_EQ(list[0]["near_meters"], 0.5);
  std::vector<lock::Lock> changed(9, base);
  changed[0].armed = !base.armed;
  changed[1].box.x0 += 0.001f;
  changed[2].loiter = lock::Duration(1);
  changed[3].near_meters = 1;
  changed[4].sensitivity = lock::Sensitivity::kHigh;
  changed[5].cls = "car";
  changed[6].polygon.emplace_back(0.f, 0.f);
  changed[7].zone = vision::geom::PolygonZone({{0.1, 0.1}, {0.5, 0.1}, {0.1, 0.5}}).Compile();
  changed[8].include_family = true;
  for (size_t i = 0; i < changed.size(); ++i) EXPECT_NE(LockSignature({changed[i]}), sig) << i;
  // Two compiled zones of other shapes sign alike: only presence counts.
  lock::Lock a = changed[7], b = changed[7];
  b.zone = vision::geom::PolygonZone({{0.2, 0.2}, {0.6, 0.2}, {0.2, 0.6}}).Compile();
  EXPECT_EQ(LockSignature({a}), LockSignature({b}));
  EXPECT_NE(LockSignature({base, a}), LockSignature({a, base}));
}

TEST(HandOffTest, AWindowClosingAtTheNextTickHandsOffOnce) {
  std::vector<store::StoredLock> rows = {
      RowOf("lock_0000000000000001", "cam1",
            R"({"name":"Bike","kind":"object","shape":{"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}},)"
            R"("schedule":{"mode":"window","from":"07:00","to":"08:00"}})"),
      RowOf("lock_0000000000000002", "cam2", kBoxLock),
  };
  HandOffMarks marks;
  // Each hand-off records its signature, as the worker's hand-off does.
  auto pass = [&](int64_t now) {
    std::vector<std::string> pushed = ChangedCameras(rows, now, kUtc, marks);
    auto by_camera = RecordsByCamera(rows, now, kUtc);
    for (const auto& did : pushed) marks.Record(did, LockSignature(by_camera[did]));
    return pushed;
  };
  EXPECT_EQ(pass(At(7, 59, 40)), (std::vector<std::string>{"cam1", "cam2"}));
  EXPECT_TRUE(pass(At(7, 59, 50)).empty());
  EXPECT_EQ(pass(At(8, 0, 10)), (std::vector<std::string>{"cam1"}));
  EXPECT_TRUE(pass(At(8, 0, 40)).empty());
  EXPECT_FALSE(RecordsByCamera(rows, At(8, 0, 40), kUtc)["cam1"][0].armed);
}

TEST(HandOffTest, CamerasWithoutAWatchableLockTakeNoPart) {
  std::vector<store::StoredLock> rows = {RowOf("lock_0000000000000001", "cam1", kBoxLock)};
  rows[0].definition = "[]";
  HandOffMarks marks;
  EXPECT_TRUE(ChangedCameras(rows, 0, kUtc, marks).empty());
  EXPECT_TRUE(RecordsByCamera(rows, 0, kUtc).empty());
}

TEST(HandOffTest, NoSeedMarksAreTakenOnce) {
  HandOffMarks marks;
  EXPECT_FALSE(marks.TakeNoSeed("cam1"));
  marks.MarkNoSeed("cam1");
  EXPECT_TRUE(marks.TakeNoSeed("cam1"));
  EXPECT_FALSE(marks.TakeNoSeed("cam1"));
  EXPECT_EQ(marks.Recorded("cam1"), "");
  marks.Record("cam1", "[1]");
  EXPECT_EQ(marks.Recorded("cam1"), "[1]");
}

}  // namespace
}  // namespace tavrel::locks
