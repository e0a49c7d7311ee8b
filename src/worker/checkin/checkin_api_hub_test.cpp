// What the check-ins API's writes tell viewers and the follow-ups, and when:
// new check-ins are published and followed up after the check-in lock is
// released; edits and deletions publish nothing; a shared viewer reads a
// check-in without its rule runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/json.h"
#include "checkin/labels.h"
#include "httpserver/recorder.h"
#include "httpserver/request.h"
#include "store/checkins.h"
#include "store/events.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_api.h"
#include "worker/checkin/presence_testing.h"
#include "worker/hub/principal.h"

namespace tavrel::worker {
namespace {

using json::Json;
using testing::kTen;

class CheckinApiHubTest : public testing::PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    gallery_ = gallery::Store::Open(DataDir() / "gallery", store_->GalleryKey());
    person_ = gallery_->CreatePerson("Ann", true).id;
    // The follow-ups note whether another thread could take the check-in
    // lock while they ran.
    const auto unlocked = [this] {
      auto other = std::async(std::launch::async, [this] { auto l = state_->Lock(); });
      return other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    presence_ = std::make_unique<Presence>(PresenceOptions{
        .store = store_.get(),
        .clock = &clock_,
        .zone = base::Zone::Named("UTC"),
        .state = state_.get(),
        .hub = &hub_,
        .person_name = {},
        .zone_checkin = [this, unlocked](const FinalCheckin&) { zone_unlocked_.push_back(unlocked()); },
        .greet_checkin = [this](const FinalCheckin&) { ++greet_calls_; },
        .fire_rules = [this](const std::string& replaced, const FinalCheckin&) { rules_.push_back(replaced); }});
    api_ = std::make_unique<CheckinApi>(CheckinApiOptions{
        .presence = presence_.get(),
        .zone_name = "UTC",
        .points = [this] { return std::vector<checkin::Point>{point_}; },
        .point = [this](const std::string& id) { return id == point_.id ? std::optional(point_) : std::nullopt; },
        .gallery = [this] { return std::shared_ptr<gallery::Store>(gallery_.get(), [](gallery::Store*) {}); },
        .vision_why = {},
        .person_name = {},
        .max_export_rows = kMaxExportRows});
  }
  void TearDown() override {
    api_.reset();
    gallery_.reset();
    PresenceTest::TearDown();
  }
  using Handler = void (CheckinApi::*)(httpserver::ResponseWriter&, httpserver::Request&);
  // One call of a handler, as the route table would make it.
  httpserver::ResponseRecorder Serve(Handler h, const std::string& id = "", const std::string& body = "",
                                     std::optional<Role> role = std::nullopt) {
    httpserver::Request r;
    if (!id.empty()) r.SetPathValue("id", id);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.SetBody(body, false);
    if (role) r.SetValue(Caller{*role, {}, Credential::kNone, nullptr, false});
    httpserver::ResponseRecorder w;
    ((*api_).*h)(w, r);
    return w;
  }

  std::unique_ptr<gallery::Store> gallery_;
  std::unique_ptr<CheckinApi> api_;
  std::string person_;
  std::vector<bool> zone_unlocked_;
};

TEST_F(CheckinApiHubTest, NewCheckinsArePublishedAndFollowedUpAfterTheLockEditsAndDeletionsAreNot) {
  const std::string body = R"({"person_id":")" + person_ + R"(","point_id":")" + point_.id + R"(","kind":"in"})";
  auto w = Serve(&CheckinApi::HandleCheckinCreate, "", body);
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string id = json::Parse(w.body())["id"];
  ASSERT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(hub_.got[0].second, "new");
  EXPECT_EQ(hub_.got[0].first["type"], "checkin");
  EXPECT_EQ(hub_.got[0].first["id"], id);
  EXPECT_EQ(zone_unlocked_, std::vector<bool>{true});
  EXPECT_EQ(greet_calls_, 1);
  EXPECT_EQ(rules_, std::vector<std::string>{""});

  w = Serve(&CheckinApi::HandleCheckinUpdate, id, R"({"kind":"seen"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  w = Serve(&CheckinApi::HandleCheckinDelete, id);
  ASSERT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(zone_unlocked_.size(), 1u);
  EXPECT_EQ(rules_.size(), 1u);

  // A confirmed review item is new again; an old one fires no rules.
  store::PutPending(*store_, {.id = "cpn_0000000000000001",
                              .person_id = person_,
                              .person_key = person_,
                              .person_name = "",
                              .point_id = point_.id,
                              .kind = "in",
                              .at_ms = kTen - 3'600'000,
                              .confidence = 0.5,
                              .masked = false,
                              .event_id = "",
                              .method = "gesture",
                              .did = ""});
  w = Serve(&CheckinApi::HandlePendingConfirm, "cpn_0000000000000001");
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(json::Parse(w.body())["method"], "gesture");
  ASSERT_EQ(hub_.got.size(), 2u);
  EXPECT_EQ(hub_.got[1].second, "new");
  EXPECT_EQ(zone_unlocked_, (std::vector<bool>{true, true}));
  EXPECT_EQ(rules_.size(), 1u);
}

TEST_F(CheckinApiHubTest, ASharedViewerReadsACheckinWithoutItsRuleRuns) {
  store::Checkin c = Row("chk_0000000000000001", "in", kTen, "auto", "zone");
  store::AddActionRun(*store_, {.event_id = c.id,
                                .rule_id = point_.id,
                                .kind = "speaker",
                                .ok = false,
                                .error = "no speaker",
                                .fallback = "push"});
  auto owner = Json::parse(Serve(&CheckinApi::HandleCheckin, c.id, "", Role::kOwner).body());
  ASSERT_EQ(owner["actions"].size(), 1u);
  EXPECT_EQ(owner["actions"][0]["error"], "no speaker");
  EXPECT_EQ(owner["actions"][0]["fallback"], "push");
  auto viewer = Json::parse(Serve(&CheckinApi::HandleCheckin, c.id, "", Role::kViewer).body());
  EXPECT_EQ(viewer["id"], c.id);
  EXPECT_FALSE(viewer.contains("actions"));
}

}  // namespace
}  // namespace tavrel::worker

namespace tavrel::worker {
namespace {

TEST_F(CheckinApiHubTest, AStaffNumberComesFromTheFirstStaffGroupByID) {
  std::vector<std::string> staff = {gallery_->CreateGroupOf("Cooks", "staff", true).id,
                                    gallery_->CreateGroupOf("Waiters", "staff", true).id};
  std::sort(staff.begin(), staff.end());
  const std::string club = gallery_->CreateGroupOf("Club", "custom", true).id;
  const auto put = [&](const std::string& group, const std::string& number) {
    store::PutMemberInfo(*store_, {.group_id = group,
                                   .person_id = person_,
                                   .external_id = state_->Seal(checkin::kLabelMemberExternalID,
                                                               checkin::MemberRecordID(group, person_), number),
                                   .joined_ms = 1});
  };
  // Written in the other order: the group id decides, not the time.
  put(staff[1], "S-2");
  put(staff[0], "S-1");
  put(club, "C-1");
  EXPECT_EQ(api_->StaffIDs(), (std::map<std::string, std::string>{{person_, "S-1"}}));
}

}  // namespace
}  // namespace tavrel::worker
