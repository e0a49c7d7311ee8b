// The event tee's routing to check-ins, the reviewer and the state hub.
#include "worker/recorder/recording_tee.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "live/errors.h"
#include "live/state_hub.h"
#include "recording/manager.h"
#include "worker/hub/hub_neighbours.h"

namespace tavrel::worker {
namespace {

struct Calls {
  std::vector<std::string> log;
};

class RecordingHub : public EventHub {
 public:
  explicit RecordingHub(Calls& c) : c_(c) {}
  void PublishEventOp(const json::Json& event, std::string_view op) override {
    checked_.PublishEventOp(event, op);
    c_.log.push_back("hub:" + event.dump());
  }

 private:
  Calls& c_;
  live::Hub hub_;
  HubEvents checked_{hub_};
};

class RecordingReviewer : public EventReviewer {
 public:
  explicit RecordingReviewer(Calls& c) : c_(c) {}
  void Observe(const std::string& id) override { c_.log.push_back("observe:" + id); }
  void Alert(const std::string& id, const json::Json& alert) override { c_.log.push_back("alert:" + id + ":" + alert.dump()); }

 private:
  Calls& c_;
};

TEST(EventTeeTest, RoutesByIdKindAndAlert) {
  struct Case {
    const char* event;
    bool reviewer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"id":"e1","kind":"person_known"})", true, {"checkin:e1", "observe:e1"}},
      {R"({"id":"e1","kind":"person_known","alert":true})", true, {"alert:e1:true"}},
      {R"({"id":"e1","kind":"person_known","alert":null})", true, {"checkin:e1", "alert:e1:null"}},
      {R"({"id":"e1","kind":"vehicle"})", true, {"observe:e1"}},
      {R"({"id":"e1","kind":"person_known"})", false, {"checkin:e1", R"(hub:{"id":"e1","kind":"person_known"})"}},
      {R"({"kind":"person_known"})", true, {R"(hub:{"kind":"person_known"})"}},
      {R"({"id":7,"kind":"person_known"})", true, {R"(hub:{"id":7,"kind":"person_known"})"}},
      {R"({"id":"","kind":"vehicle"})", true, {R"(hub:{"id":"","kind":"vehicle"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Calls calls;
    RecordingHub hub(calls);
    RecordingReviewer reviewer(calls);
    EventTee tee(hub, c.reviewer ? &reviewer : nullptr, [&](const std::string& id) { calls.log.push_back("checkin:" + id); });
    tee.PublishEvent(json::Parse(c.event));
    EXPECT_EQ(calls.log, c.want);
  }
}

// Event rows the hub gets also reach recording's clips, each field as
// published; anything that is not a whole row does not.
TEST(EventTeeTest, EventRowsReachTheClips) {
  const std::string row =
      R"({"id":"e1","kind":"camera_offline","did":"101","start_ms":1000,"end_ms":61000,"open":true,"label":""})";
  const std::vector<std::pair<std::string, bool>> cases = {
      {row, true},
      {R"({"id":"e1","kind":"smoke_alarm","did":"101","start_ms":5,"end_ms":9,"open":false})", true},
      {R"({"kind":"smoke_alarm","did":"101","start_ms":5,"end_ms":9,"open":false})", false},
      {R"({"id":"e1","kind":"smoke_alarm","start_ms":5,"end_ms":9,"open":false})", false},
      {R"({"id":"e1","kind":"smoke_alarm","did":"101","start_ms":"5","end_ms":9,"open":false})", false},
      {R"({"id":"e1","kind":"smoke_alarm","did":"101","start_ms":5,"end_ms":9})", false},
  };
  for (const auto& [text, clipped] : cases) {
    SCOPED_TRACE(text);
    Calls calls;
    RecordingHub hub(calls);
    std::vector<recording::Event> clips;
    EventTee tee(hub, nullptr, {}, [&](const recording::Event& ev) { clips.push_back(ev); });
    tee.PublishEvent(json::Parse(text));
    EXPECT_EQ(calls.log.size(), 1u);  // the hub has it either way
    ASSERT_EQ(clips.size(), clipped ? 1u : 0u);
  }
  Calls calls;
  RecordingHub hub(calls);
  std::vector<recording::Event> clips;
  EventTee tee(hub, nullptr, {}, [&](const recording::Event& ev) { clips.push_back(ev); });
  tee.PublishEvent(json::Parse(row));
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].id, "e1");
  EXPECT_EQ(clips[0].did, "101");
  EXPECT_EQ(clips[0].kind, "camera_offline");
  EXPECT_EQ(clips[0].start_ms, 1000);
  EXPECT_EQ(clips[0].end_ms, 61000);
  EXPECT_TRUE(clips[0].open);
  // With a reviewer, the reviewer reports the events it recomputes.
  RecordingReviewer reviewer(calls);
  EventTee reviewed(hub, &reviewer, {}, [&](const recording::Event& ev) { clips.push_back(ev); });
  reviewed.PublishEvent(json::Parse(row));
  EXPECT_EQ(clips.size(), 1u);
}

TEST(EventTeeTest, TheHubsRefusalReachesThePublisher) {
  Calls calls;
  RecordingHub hub(calls);
  RecordingReviewer reviewer(calls);
  EventTee tee(hub, &reviewer, {});
  const json::Json big = {{"id", 1}, {"pad", std::string(16 << 10, 'x')}};
  for (const json::Json& bad : {json::Json::array({1, 2}), json::Json("text"), big}) {
    try {
      tee.PublishEvent(bad);
      ADD_FAILURE() << bad.dump().substr(0, 40);
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(live::kErrEventNotObject));
      EXPECT_STREQ(e.what(), "tavrel: event must be a JSON object of at most 16 KiB");
    }
  }
  EXPECT_TRUE(calls.log.empty());
  // Exactly 16 KiB passes.
  json::Json fits = {{"pad", ""}};
  fits["pad"] = std::string(live::Hub::kMaxEventBytes - fits.dump().size(), 'x');
  EXPECT_NO_THROW(tee.PublishEvent(fits));
}

}  // namespace
}  // namespace tavrel::worker
