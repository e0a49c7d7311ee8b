// GET /v1/checkins/status through the worker's own route table, with the
// gallery recognition opens and presence rows stored as an earlier run left
// them.
#include "worker/checkin/checkin_status.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/checkins.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

// 2026-03-10T10:00:00Z, and that day's start.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr int64_t kToday = 1'773'100'800'000;

class CheckinStatusTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override { c.time_zone = "Europe/Berlin"; }
  void SetUp() override {
    CameraApiTest::SetUp();
    clock_.Set(kTen);
    PutMiCamera("c1", "10.0.0.2", true);
    gallery::Store& g = G();
    family_ = g.EnsureFamily("Family").id;
    club_ = g.CreateGroupOf("Club", "custom", true).id;
    loner_ = g.CreateGroupOf("Loners", "custom", true).id;
    bea_ = Member("Bea", family_);
    ann_ = Member("Ann", family_);
    g.AddToGroup(club_, ann_);
    cy_ = Member("Cy", club_);
    Member("Dee", loner_);  // no point names her group
    const ApiReply made = Call("POST", "/v1/checkin/points",
                               R"({"name":"Hall","did":"c1","groups":[")" + family_ + R"(",")" + club_ + R"("]})");
    ASSERT_EQ(made.status, 201) << made.text;
    point_ = made.body["id"];
  }
  gallery::Store& G() { return *worker_->recognition().Gallery(); }
  std::string Member(const std::string& name, const std::string& group) {
    const std::string id = G().CreatePerson(name, true).id;
    G().AddToGroup(group, id);
    return id;
  }
  // person_id, person, state, since_ms, last_seen_ms, point_id of each item.
  std::vector<std::string> Items(const ApiReply& r) {
    std::vector<std::string> out;
    for (const auto& it : r.body["items"]) {
      out.push_back(json::Dump(it["person"]) + " " + json::Dump(it["state"]) + " " + json::Dump(it["since_ms"]) + " " +
                    json::Dump(it["last_seen_ms"]) + " " + json::Dump(it["point_id"]));
    }
    return out;
  }
  std::string family_, club_, loner_, ann_, bea_, cy_, point_;
};

TEST_F(CheckinStatusTest, EveryWatchedMemberOnceByNameAbsentSinceTodaysStartWithoutARecord) {
  // Berlin's day began at 23:00 UTC the day before.
  const int64_t start = kToday - 3'600'000;
  store::PutPresence(Store(), {.person_key = ann_,
                               .state = "present",
                               .since_ms = kTen - 60'000,
                               .last_seen_ms = kTen - 1'000,
                               .point_id = point_});
  store::PutPresence(Store(), {.person_key = cy_, .state = "absent", .since_ms = start - 5'000});  // yesterday
  store::PutPresence(Store(), {.person_key = bea_, .state = "absent", .since_ms = start + 5'000});
  const ApiReply r = Call("GET", "/v1/checkins/status");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(Items(r), (std::vector<std::string>{
                          R"("Ann" "present" )" + std::to_string(kTen - 60'000) + " " + std::to_string(kTen - 1'000) +
                              " \"" + point_ + "\"",
                          R"("Bea" "absent" )" + std::to_string(start + 5'000) + " null null",
                          R"("Cy" "absent" )" + std::to_string(start) + " null null",
                      }));
  EXPECT_EQ(r.body["items"][0]["person_id"], ann_);
  // Without any record: everyone absent since the start of today.
  const ApiReply club = Call("GET", "/v1/checkins/status?group=" + loner_);
  ASSERT_EQ(club.status, 200);
  EXPECT_EQ(Items(club), (std::vector<std::string>{R"("Dee" "absent" )" + std::to_string(start) + " null null"}));
}

TEST_F(CheckinStatusTest, TheQueryTakesOneGroupAndNothingElse) {
  struct Case {
    std::string query;
    int status;
    std::string message;  // of a refusal
    size_t items;
  } cases[] = {
      {"", 200, "", 3},
      {"?group=", 200, "", 3},
      {"?group=" + club_, 200, "", 2},
      {"?group=grp_family", 200, "", 2},
      {"?group=" + club_ + "&group=" + club_, 422, "unknown or repeated query parameter", 0},
      {"?person=x", 422, "unknown or repeated query parameter", 0},
      {"?group=" + club_ + "&limit=5", 422, "unknown or repeated query parameter", 0},
      {"?group=club", 422, "group is malformed", 0},
      {"?group=grp_00000000000000ff", 404, "no such group", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ApiReply r = Call("GET", "/v1/checkins/status" + c.query);
    ASSERT_EQ(r.status, c.status) << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"]["message"], c.message);
      continue;
    }
    EXPECT_EQ(r.body["items"].size(), c.items);
  }
}

}  // namespace
}  // namespace tavrel::worker
