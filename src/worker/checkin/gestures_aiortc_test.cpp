// python3-aiortc, a WebRTC stack written apart from ours, as the owner's
// "state" channel: two raised hands of an absent person, handed to the
// gesture service as the engine hands them, reach it as a check-in "in"
// and then an "out", in that order.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "store/cameras.h"
#include "store/checkins.h"
#include "testkit/process.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/gestures.h"
#include "worker/checkin/presence.h"
#include "worker/hub/hub_neighbours.h"

namespace tavrel::worker {
namespace {

using Json = nlohmann::json;

// 2026-03-10T10:00:00Z.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr char kPerson[] = "per_00000000000000a1";

class GesturesAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  // "<op> <kind>/<method>" of each check-in message received so far.
  std::vector<std::string> Checkins() {
    std::vector<std::string> out;
    for (const auto& m : StateMessages()) {
      if (m.value("type", "") != "event" || m["event"].value("type", "") != "checkin") continue;
      out.push_back(m.value("op", "") + " " + m["event"].value("kind", "") + "/" + m["event"].value("method", ""));
    }
    return out;
  }

  testkit::TempDir data_;
  base::FakeClock clock_{kTen};
};

TEST_F(GesturesAiortcTest, AGestureInThenOutReachesTheOwnersStateChannel) {
  ASSERT_TRUE(OpenOwnerState("../../live/testdata/state_peer.py")) << State() << peer_->Log();
  auto store = store::Store::Open(data_.path());
  store::SyncCameras(*store, {{.did = "c1", .name = "Hall"}}, 1);
  HubEvents hub(engine_->hub());
  CheckinState state(*store);
  Presence presence(PresenceOptions{
      .store = store.get(), .clock = &clock_, .zone = base::Zone::Named("UTC"), .state = &state, .hub = &hub});
  const checkin::Point point{.id = "cpt_00000000000000a1",
                             .name = "Hall",
                             .did = "c1",
                             .cameras = {"c1"},
                             .method = "presence",
                             .gesture = "toggle",
                             .groups = {"grp_family"}};
  std::vector<std::jthread> tasks;
  Gestures gestures(
      GesturesOptions{.presence = &presence,
                      .load_points = [&] { return std::vector<checkin::Point>{point}; },
                      .spawn = [&](std::function<void(std::stop_token)> fn) { tasks.emplace_back(std::move(fn)); }});
  const auto hand = [](int64_t at_ms) {
    return analysis::GestureEvent{.did = "c1",
                                  .track_id = 3,
                                  .event_id = "",
                                  .person_id = kPerson,
                                  .groups = {"grp_family"},
                                  .confidence = 0.9f,
                                  .foot_x = 0.5f,
                                  .foot_y = 0.8f,
                                  .at_ms = at_ms,
                                  .since_ms = at_ms - 1500};
  };
  gestures.OnGesture(hand(kTen));
  gestures.OnGesture(hand(kTen + 90'000));  // past the 60 s cooldown
  const std::vector<std::string> want = {"new in/gesture", "new out/gesture"};
  ASSERT_TRUE(testkit::WaitUntil([&] { return Checkins() == want; }, std::chrono::seconds(20)))
      << ::testing::PrintToString(Checkins()) << State();
  EXPECT_EQ(store::Checkins(*store, {.person_key = kPerson}).size(), 2u);
  for (auto& t : tasks) t.request_stop();
  tasks.clear();
}

}  // namespace
}  // namespace tavrel::worker
