#include "live/state_hub.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "live/errors.h"
#include "live/state_testing.h"

namespace tavrel::live {
namespace {

using testing::CameraSetFilter;
using testing::Drain;
using testing::RecordingStateSink;

class StateHubTest : public ::testing::Test {
 protected:
  std::shared_ptr<QueuedStateChannel> Open(std::shared_ptr<const ViewFilter> filter = nullptr) {
    auto channel = std::make_shared<QueuedStateChannel>(sink_, std::move(filter));
    hub_.Add(channel);
    return channel;
  }
  std::shared_ptr<QueuedStateChannel> OpenViewer() {
    return Open(std::make_shared<CameraSetFilter>(std::set<std::string, std::less<>>{"cam1"}));
  }

  int64_t now_ = 1000;
  Hub hub_{[this] { return now_; }};
  std::shared_ptr<RecordingStateSink> sink_ = std::make_shared<RecordingStateSink>();
};

TEST_F(StateHubTest, CameraMessagesCarryTheirMembersInOrderAndOnlyChanges) {
  auto owner = Open();
  hub_.PublishCamera("cam1", false);  // unknown and offline: still news
  hub_.PublishCamera("cam1", false);
  EXPECT_EQ(Drain(*owner),
            (std::vector<std::string>{R"({"did":"cam1","locks_armed":0,"online":false,"type":"camera"})"}));

  hub_.PublishActivity("cam1", "motion", 2);
  hub_.PublishActivity("cam1", "motion", 2);
  StreamStatus status;
  status.state = StreamState::kOnline;
  status.retries = 1;
  status.reconnects = 3;
  status.since_ms = 77;
  hub_.PublishStream("cam1", status);
  auto batch = owner->Take();
  ASSERT_TRUE(batch);
  // Exact bytes: members in the wire order, no spaces, only the newest.
  EXPECT_EQ(*batch, "{\"type\":\"batch\",\"seq\":2,\"messages\":[{\"type\":\"camera\",\"did\":\"cam1\","
                    "\"online\":false,\"activity\":\"motion\",\"locks_armed\":2,\"stream\":"
                    "{\"state\":\"online\",\"retries\":1,\"since_ms\":77}}]}");

  status.reconnects = 4;
  status.last_error = "lost";
  hub_.PublishStream("cam1", status);  // only what viewers do not see changed
  EXPECT_FALSE(owner->Take());
  status.retries = 2;
  hub_.PublishStream("cam1", status);
  EXPECT_EQ(Drain(*owner).size(), 1u);
}

TEST_F(StateHubTest, LockRevisionsOnlyGrowAndANewRevisionIsSentAgain) {
  auto owner = Open();
  const json::Json locks = json::Json::array({{{"id", "door"}, {"armed", true}}});
  hub_.LocksEdited("cam1");
  hub_.LocksEdited("cam1");  // same millisecond
  hub_.PublishLocks("cam1", locks);
  hub_.PublishLocks("cam1", locks);
  auto first = Drain(*owner);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(json::Parse(first[0]).at("rev"), 1001);
  hub_.LocksEdited("cam1");
  hub_.PublishLocks("cam1", locks);
  auto second = Drain(*owner);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(json::Parse(second[0]).at("rev"), 1002);
  now_ = 5000;
  hub_.LocksEdited("cam1");
  hub_.PublishLocks("cam1", locks);
  EXPECT_EQ(json::Parse(Drain(*owner).at(0)).at("rev"), 5000);
}

TEST_F(StateHubTest, ViewersSeeOnlyAdmittedCamerasAndNeverOwnerState) {
  auto owner = Open();
  auto viewer = OpenViewer();
  hub_.PublishCamera("cam1", true);
  hub_.PublishCamera("cam2", true);
  hub_.PublishControl("cam1", "talk", {{"active", true}});
  hub_.PublishControl("cam2", "ptz", {{"moving", true}});
  hub_.PublishLocks("cam1", json::Json::array());
  hub_.PublishAlert("a1", {{"lock", "door"}});
  hub_.PublishLayout("phone", R"({"cells": [1, 2]})");
  hub_.PublishEvent({{"id", "e1"}});
  hub_.PublishEvent({{"id", "e2"}, {"secret", 1}});

  std::vector<std::string> types;
  for (const auto& m : Drain(*viewer)) types.push_back(json::Parse(m).at("type"));
  EXPECT_EQ(types, (std::vector<std::string>{"camera", "talk", "event"}));
  EXPECT_EQ(Drain(*owner).size(), 9u);

  hub_.PublishEventOp({{"id", "e3"}}, "new");
  EXPECT_EQ(Drain(*viewer), (std::vector<std::string>{R"({"event":{"seen":"e3"},"op":"new","type":"event"})"}));
}

TEST_F(StateHubTest, LayoutsAndEventsAreEmbeddedUnchanged) {
  auto owner = Open();
  hub_.PublishLayout("phone", R"({"cells": [1, 2]})");
  hub_.PublishEventOp({{"b", 1}, {"a", 2}}, "");
  auto batch = owner->Take();
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->find(R"({"type":"layout","class":"phone","layout":{"cells": [1, 2]}})"), std::string::npos);
  EXPECT_NE(batch->find(R"({"type":"event","event":{"a":2,"b":1}})"), std::string::npos);
}

TEST_F(StateHubTest, EventsMustBeObjectsOfAtMost16KiB) {
  auto owner = Open();
  auto sized = [](size_t n) { return json::Json{{"x", std::string(n - 8, 'e')}}; };  // {"x":"…"}
  ASSERT_EQ(json::Dump(sized(16384)).size(), 16384u);
  EXPECT_NO_THROW(hub_.PublishEvent(sized(16384)));
  for (const json::Json& bad : {sized(16385), json::Json::array({1}), json::Json("text")}) {
    try {
      hub_.PublishEvent(bad);
      ADD_FAILURE() << "accepted " << json::Dump(bad).size() << " bytes";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrEventNotObject));
    }
  }
  EXPECT_EQ(Drain(*owner).size(), 1u);
}

TEST_F(StateHubTest, ALateChannelStartsWithCamerasAndLocksButNoControlState) {
  hub_.PublishCamera("cam1", true);
  hub_.PublishCamera("cam2", false);
  hub_.PublishLocks("cam1", json::Json::array());
  hub_.PublishControl("cam1", "talk", {{"active", true}});
  auto owner = Open();
  auto viewer = OpenViewer();
  EXPECT_EQ(Drain(*owner).size(), 3u);
  auto seen = Drain(*viewer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json::Parse(seen[0]).at("did"), "cam1");
  EXPECT_EQ(hub_.Listeners(), 2u);

  hub_.ForgetCamerasIf([](const std::string& did) { return did == "cam1"; });
  auto later = Open();
  auto after = Drain(*later);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(json::Parse(after[0]).at("did"), "cam2");

  hub_.Remove(later.get());
  hub_.PublishCamera("cam3", true);
  EXPECT_FALSE(later->Take());
  EXPECT_EQ(hub_.Listeners(), 2u);
  later->Close();
  hub_.Add(later);  // a channel closed before it opened
  EXPECT_EQ(hub_.Listeners(), 2u);
}

}  // namespace
}  // namespace tavrel::live
