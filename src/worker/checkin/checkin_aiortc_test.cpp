// python3-aiortc, a WebRTC stack written apart from ours, as an owner's and
// a shared viewer's "state" channels: stored "person_known" events
// published through the worker's event tee and the presence step on a fake
// clock reach the owner as check-ins "new", "delete" and "update" in order,
// and the shared viewer sees the events but no check-in; sqlite3 reads the
// check-in tables afterwards.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "live/aiortc_testing.h"
#include "store/cameras.h"
#include "store/checkins.h"
#include "store/events.h"
#include "testkit/process.h"
#include "worker/checkin/checkin_events.h"
#include "worker/checkin/checkin_routes.h"
#include "worker/checkin/checkin_state.h"
#include "worker/checkin/presence.h"
#include "worker/checkin/sightings.h"
#include "worker/hub/hub_neighbours.h"
#include "worker/recorder/recording_tee.h"
#include "worker/shares/grant_testing.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

using Json = nlohmann::json;

// 2026-03-10T10:00:00Z.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr char kPerson[] = "per_00000000000000a1";

// The "event" messages a state_peer.py folder received, in order.
std::vector<Json> Events(const std::string& state) {
  std::vector<Json> out;
  for (const auto& batch : live::testing::StateBatches(state, 0)) {
    for (const auto& m : batch.value("messages", Json::array())) {
      if (m.value("type", "") == "event") out.push_back(m);
    }
  }
  return out;
}

// "<op> <id>" of each check-in message.
std::vector<std::string> Checkins(const std::string& state) {
  std::vector<std::string> out;
  for (const auto& m : Events(state)) {
    if (m["event"].value("type", "") == "checkin") out.push_back(m.value("op", "") + " " + m["event"].value("id", ""));
  }
  return out;
}

class CheckinAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  std::string Sql(const std::string& query) {
    const auto r = base::RunProcess({"/usr/bin/sqlite3", (data_.path() / "tavrel.db").string(), query}, {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out(base::AsText(r.out));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testkit::TempDir data_, shared_dir_;
  base::FakeClock clock_{kTen};
};

TEST_F(CheckinAiortcTest, ChecksInLeavesAndComesBackOnTheOwnersChannelOnly) {
  std::ofstream(dir_ / "plan.json") << Json{{"channels", {{{"label", "state"}}}}}.dump();
  std::ofstream(shared_dir_ / "plan.json") << Json{{"channels", {{{"label", "state"}}}}}.dump();
  live::SessionOptions owner;
  owner.owner = true;
  Open("../../live/testdata/state_peer.py", {}, std::move(owner));

  auto store = store::Store::Open(data_.path());
  store::SyncCameras(*store, {{.did = "c1", .name = "Hall"}}, 1);
  store::UpdateCamera(*store, "c1", {.enabled = true}, 1);
  // The shared viewer: every word on the camera.
  auto [shared_peer, offer] =
      live::testing::StartAiortcPeer(hosts_->viewer, shared_dir_.path(), "../../live/testdata/state_peer.py");
  ASSERT_FALSE(offer.empty());
  const sharing::Grant grant = testing::ViewerGrant("w1", base::Bytes{4, 1, 2}, {"c1"},
                                                    {"alerts", "live", "names", "playback", "people"}, kTen / 1000);
  live::SessionOptions shared;
  shared.filter = std::make_shared<GrantView>(ViewerContext{store.get(), base::Zone::Named("UTC"), &clock_}, grant,
                                              "rtc_shared", kTen);
  auto shared_session = engine_->OpenSession(offer, std::move(shared));
  live::testing::AnswerAiortcPeer(shared_dir_.path(), shared_session->answer());
  const auto opened = [](const std::filesystem::path& dir) {
    return live::testing::ReadText(dir / "state.txt").find("open 0") != std::string::npos;
  };
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return opened(dir_.path()) && opened(shared_dir_.path()); }, std::chrono::seconds(30)))
      << State() << peer_->Log() << shared_peer->Log();

  // The worker's check-in services over the real store, publishing to the
  // engine's hub as the worker's do.
  HubEvents hub(engine_->hub());
  CheckinState state(*store);
  CheckinRoutes routes(CheckinRoutesOptions{.store = store.get(), .clock = &clock_, .state = &state});
  Presence presence(PresenceOptions{.store = store.get(),
                                    .clock = &clock_,
                                    .zone = base::Zone::Named("UTC"),
                                    .state = &state,
                                    .hub = &hub,
                                    .person_name = [](const std::string&) { return std::string("Ana"); }});
  Sightings sightings(
      SightingsOptions{.presence = &presence,
                       .points = [&] { return routes.LoadPoints(); },
                       .groups_of = [](const std::string&) { return std::vector<std::string>{"grp_family"}; }});
  CheckinEvents events(CheckinEventsOptions{
      .presence = &presence,
      .points = [&] { return routes.LoadPoints(); },
      .person_name = [](const std::string&) { return std::string("Ana"); },
      .sight =
          [&](const std::vector<checkin::Point>& points, const store::Event& ev, const std::vector<int64_t>& times) {
            sightings.Sight(points, ev.did, &ev, ev.person_id, ev.group_ids, times);
          }});
  EventTee tee(hub, nullptr, [&](const std::string& id) { events.Observe(id); });
  checkin::PointInput in;
  in.name = "Hall";
  in.did = "c1";
  in.method = "presence";
  in.groups = std::vector<std::string>{"grp_family"};
  const checkin::Point p = checkin::FromInput("cpt_00000000000000a1", kTen, in);
  store::PutCheckinPoint(*store, p.id, checkin::PointJSON(p).dump(), kTen);

  // Sightings at the hall 5 s apart from 10:00 to 10:00:10, each event
  // published three times.
  int n = 0;
  const auto publish = [&](int64_t at_ms) {
    const std::string id = "evt_00000000000000" + std::to_string(10 + ++n);
    store::PutEvent(*store, {.id = id,
                             .kind = "person_known",
                             .did = "c1",
                             .start_ms = at_ms - 1'000,
                             .end_ms = at_ms,
                             .person_id = kPerson,
                             .group_ids = {"grp_family"},
                             .confidence = 0.9f});
    clock_.Set(at_ms);
    for (int i = 0; i < 3; ++i) tee.PublishEvent({{"id", id}, {"kind", "person_known"}, {"did", "c1"}});
  };
  for (int64_t t : {kTen, kTen + 5'000, kTen + 10'000}) publish(t);
  const auto tick = [&](int64_t at_ms) {
    clock_.Set(at_ms);
    sightings.Tick();
  };
  tick(kTen + 70'000);                 // unseen for a minute: maybe leaving
  publish(kTen + 80'000);              // seen again
  tick(kTen + 140'000);                // unseen again
  tick(kTen + 140'000 + 30 * 60'000);  // gone: the out is final

  const auto rows = store::Checkins(*store, {.with_provisional = true, .ascending = true});
  ASSERT_EQ(rows.size(), 2u);
  const std::string in_id = rows[0].id, out_id = rows[1].id;
  const std::vector<std::string> want = {"new " + in_id, "new *", "delete *", "new " + out_id, "update " + out_id};
  const auto matches = [&](const std::vector<std::string>& got) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].ends_with("*") ? !got[i].starts_with(want[i].substr(0, want[i].size() - 1)) : got[i] != want[i])
        return false;
    }
    return got[1].substr(4) == got[2].substr(7);  // the provisional out that was deleted
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return matches(Checkins(State())); }, std::chrono::seconds(20)))
      << ::testing::PrintToString(Checkins(State())) << State();
  // The shared viewer saw the events themselves, but never a check-in.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Events(live::testing::ReadText(shared_dir_ / "state.txt")).size() >= 4; },
                                 std::chrono::seconds(20)))
      << live::testing::ReadText(shared_dir_ / "state.txt");
  EXPECT_TRUE(Checkins(live::testing::ReadText(shared_dir_ / "state.txt")).empty());

  EXPECT_EQ(Sql("SELECT kind, method, provisional, at_ms FROM checkins ORDER BY at_ms"),
            "in|presence|0|" + std::to_string(kTen) + "\nout|presence|0|" + std::to_string(kTen + 80'000));
  EXPECT_EQ(Sql("SELECT count(*) FROM checkin_pending"), "0");
  EXPECT_EQ(Sql("SELECT day, count, first_in_ms, last_out_ms FROM checkin_days"),
            "2026-03-10|2|" + std::to_string(kTen) + "|" + std::to_string(kTen + 80'000));
  EXPECT_EQ(Sql("SELECT state, since_ms, in_id, out_id FROM checkin_presence"),
            "absent|" + std::to_string(kTen + 80'000) + "|" + in_id + "|" + out_id);
  EXPECT_EQ(Sql("SELECT count(*) FROM checkins WHERE person_name LIKE '%Ana%'"), "0") << "names are sealed";
  std::ofstream(shared_dir_ / "stop").close();
  shared_peer.reset();
  shared_session->Close();
}

}  // namespace
}  // namespace tavrel::worker
