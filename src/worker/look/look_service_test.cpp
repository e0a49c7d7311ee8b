// The look learning service over a real look store in the kit's folder,
// the kit's fake clock and store, and its routes on the kit's mux.
#include "worker/look/look_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "store/track_labels.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "vision/xcam/errors.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/look_store_testing.h"
#include "vision/xcam/train.h"
#include "worker/hub/service_testing.h"
#include "worker/look/look_routes.h"

namespace tavrel::worker {
namespace {

using xcam::kLookDay0;
using xcam::kLookSecond;
using xcam::TrackOf;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDay0Ms = kLookDay0 / 1'000'000;

// A body model of a small simulated household, trained once.
std::shared_ptr<xcam::Model> BodyModel() {
  static const std::shared_ptr<xcam::Model> model = [] {
    xcam::HouseholdOptions ho;
    ho.people = 3;
    ho.days = 4;
    ho.cameras = 2;
    ho.visits = 4;
    xcam::TrainOptions o;
    o.kind = "body";
    o.loc = base::Zone();
    return std::make_shared<xcam::Model>(xcam::Train(xcam::SimulateHousehold(ho).tracks, o));
  }();
  return std::make_shared<xcam::Model>(*model);
}

// A training that gives a body model, counting its runs.
struct FakeTraining {
  std::atomic<int> runs{0};
  bool fail = false;
  bool ready = true;
  LookTraining operator()() {
    runs.fetch_add(1);
    if (fail) throw Error(xcam::kErrNotEnoughLabelled);
    auto body = BodyModel();
    body->op.ready = ready;
    LookTraining r;
    r.saved.body = body;
    r.status.trained_ns = 1;
    return r;
  }
};

class LookServiceTest : public ServiceKit {
 protected:
  void SetUp() override { clock_.Set(kDay0Ms + 12 * kHourMs); }

  LookOptions Options() {
    LookOptions o;
    o.store = &Store();
    o.clock = &clock_;
    o.key = Store().GalleryKey();
    o.dir = dir_ / "look";
    o.train_once = [this](std::stop_token, xcam::TrackStore&) { return training_(); };
    return o;
  }
  std::unique_ptr<LookService> Make(LookOptions o) { return std::make_unique<LookService>(std::move(o)); }
  std::unique_ptr<LookService> Make() { return Make(Options()); }

  // Writes tracks (and models) into the look store before a service opens it.
  void Stored(const std::vector<xcam::Track>& tracks, const std::optional<xcam::Saved>& models = std::nullopt) {
    auto st = xcam::TrackStore::Open(dir_ / "look", Store().GalleryKey());
    for (const xcam::Track& t : tracks) st->Put(t);
    if (models) st->SaveModels(Store().GalleryKey(), *models);
    st->Close();
  }
  int64_t NowNs() const { return clock_.NowMs() * 1'000'000; }
  static json::Json J(const json::OrderedJson& o) { return json::Parse(o.dump()); }

  FakeTraining training_;
};

TEST_F(LookServiceTest, StatesOffCollectingTrainingReady) {
  auto look = Make();
  json::Json s = J(look->Status());
  EXPECT_FALSE(s["enabled"]);
  EXPECT_EQ(s["state"], "off");
  EXPECT_FALSE(s["appearance_model"]);

  look->Enable();
  s = J(look->Status());
  EXPECT_TRUE(s["enabled"]);
  EXPECT_EQ(s["state"], "collecting");
  EXPECT_EQ(s["tracks_kept"], 0);

  // A run under way shows "training"; a ready body model then "ready".
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  LookOptions o = Options();
  o.dir = dir_ / "look2";
  o.train_once = [this, go](std::stop_token, xcam::TrackStore&) {
    go.wait();
    return training_();
  };
  auto slow = Make(std::move(o));
  slow->Enable();
  std::jthread run([&](std::stop_token st) { slow->Train(st); });
  ASSERT_TRUE(testkit::Eventually([&] { return J(slow->Status())["state"] == "training"; }));
  release.set_value();
  run.join();
  s = J(slow->Status());
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(s["new_labelled"], 0);
  EXPECT_FALSE(s.contains("last_error"));
  EXPECT_EQ(s["training"]["trained"].is_string() || s["training"]["trained"].is_number(), true);

  // The models survive a restart: the next service comes up "ready".
  slow.reset();
  LookOptions again = Options();
  again.dir = dir_ / "look2";
  auto next = Make(std::move(again));
  next->Enable();
  EXPECT_EQ(J(next->Status())["state"], "ready");
}

TEST_F(LookServiceTest, StatusNamesTheCamerasOfTheTraining) {
  LookOptions o = Options();
  o.camera_name = [](const std::string& did) { return did == "cam1" ? std::string("Porch") : std::string(); };
  o.train_once = [this](std::stop_token, xcam::TrackStore&) {
    LookTraining r = training_();
    r.status.cameras = {{.camera = "cam1", .tracks = 3}, {.camera = "cam2", .tracks = 1}};
    return r;
  };
  auto look = Make(std::move(o));
  look->Enable();
  EXPECT_FALSE(J(look->Status()).contains("camera_names")) << "no training status yet";
  look->Train(std::stop_token());
  const json::Json s = J(look->Status());
  EXPECT_EQ(s["camera_names"], json::Json::parse(R"({"cam1":"Porch","cam2":""})"));
  EXPECT_EQ(s["training"]["cameras"].size(), 2u);
}

TEST_F(LookServiceTest, StoreThatCannotOpenLeavesItOff) {
  std::ofstream(dir_ / "look") << "a file, not a folder";
  auto look = Make();
  testkit::LogCapture logs;
  look->Enable();
  const json::Json s = J(look->Status());
  EXPECT_FALSE(s["enabled"]);
  EXPECT_EQ(s["state"], "off");
  EXPECT_TRUE(s.contains("last_error"));
  EXPECT_EQ(logs.With({"look store not opened"}).size(), 1u);
}

TEST(LookReplay, TodayWholeYesterdayNamedWithoutClothesUnnamedLeftOut) {
  const int64_t today = kLookDay0 + 86'400 * kLookSecond;
  const std::vector<xcam::Track> stored = {
      TrackOf("old_named", kLookDay0 + 3600 * kLookSecond, 2, "per_a"),
      TrackOf("old_unnamed", kLookDay0 + 7200 * kLookSecond, 2),
      TrackOf("today", today + 60 * kLookSecond, 2),
  };
  const std::vector<xcam::Track> out = ReplayOf(stored, today);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "old_named");
  for (const xcam::Sample& s : out[0].samples) {
    EXPECT_TRUE(s.deep.empty());
    EXPECT_TRUE(s.colour.empty());
    EXPECT_FALSE(s.shape.empty());
  }
  EXPECT_EQ(out[1].id, "today");
  EXPECT_EQ(out[1].samples[0].deep.size(), 768u);
  EXPECT_EQ(out[1].samples[0].colour.size(), 144u);
}

TEST_F(LookServiceTest, EnableReplaysStoredTracksIntoTheResolver) {
  const int64_t today = kLookDay0;
  Stored({TrackOf("y_named", today - 3600 * kLookSecond, 2, "per_a"),
          TrackOf("y_unnamed", today - 7200 * kLookSecond, 2), TrackOf("t1", today + 3600 * kLookSecond, 2)});
  auto look = Make();
  look->Enable();
  EXPECT_EQ(look->resolver().Len(), 2u);
  EXPECT_EQ(look->resolver().People(), std::vector<std::string>{"per_a"});
}

TEST_F(LookServiceTest, DisableErasesAndTagsWhileOffDoNotReachTheStore) {
  auto look = Make();
  look->Enable();
  look->Track(TrackOf("t1", NowNs() - 60 * kLookSecond, 2, "per_a"), true);
  look->DrainPuts();
  EXPECT_EQ(J(look->Status())["tracks_kept"], 1);
  EXPECT_EQ(look->resolver().Len(), 1u);

  look->Disable();
  const json::Json s = J(look->Status());
  EXPECT_EQ(s["state"], "off");
  EXPECT_EQ(s["tracks_kept"], 0);
  EXPECT_EQ(look->resolver().Len(), 0u);
  EXPECT_TRUE(look->resolver().People().empty());

  // Off: tracks and tags go nowhere.
  EXPECT_EQ(look->Track(TrackOf("t2", NowNs(), 2), true).person, "");
  look->DrainPuts();
  store::TrackLabel tag{.track_id = "t2", .verdict = "person", .person_id = "per_a", .at_ms = 5};
  look->Tagged({}, {}, tag, TrackOf("t2", NowNs(), 2));
  look->Enable();
  EXPECT_EQ(J(look->Status())["tracks_kept"], 0);
}

TEST_F(LookServiceTest, TrackOfNeitherSamplesNorGaitIsNotStored) {
  auto look = Make();
  look->Enable();
  xcam::Track bare = TrackOf("bare", NowNs(), 0);
  bare.samples.clear();
  bare.gait.clear();
  look->Track(bare, true);
  look->Track(TrackOf("open", NowNs(), 2), false);  // not ended
  look->DrainPuts();
  EXPECT_EQ(J(look->Status())["tracks_kept"], 0);
}

TEST_F(LookServiceTest, FortiethLabelledTrackAsksForARun) {
  auto look = Make();
  look->Enable();
  for (int i = 0; i < 39; ++i) look->Track(TrackOf("t" + std::to_string(i), NowNs(), 1, "per_a"), true);
  look->Track(TrackOf("unnamed", NowNs(), 1), true);  // stored, not counted
  look->DrainPuts();
  EXPECT_EQ(J(look->Status())["new_labelled"], 39);
  EXPECT_FALSE(look->KickPending());
  look->Track(TrackOf("t39", NowNs(), 1, "", true), true);  // a stranger counts
  look->DrainPuts();
  EXPECT_TRUE(look->KickPending());
}

TEST_F(LookServiceTest, PutsQueueIsBounded) {
  auto look = Make();
  look->Enable();
  for (size_t i = 0; i < LookService::kPuts + 10; ++i) look->Track(TrackOf("t" + std::to_string(i), NowNs(), 1), true);
  look->DrainPuts();
  EXPECT_EQ(J(look->Status())["tracks_kept"], static_cast<int64_t>(LookService::kPuts));
  // Those the full queue dropped are still named from.
  EXPECT_EQ(look->resolver().Len(), LookService::kPuts + 10);
}

TEST_F(LookServiceTest, NightTickAsksForARunTwentyHoursAfterTheLast) {
  struct Case {
    int64_t last_run_hours_before;
    bool asks;
  };
  for (const Case c : {Case{19, false}, Case{20, true}}) {
    SCOPED_TRACE(c.last_run_hours_before);
    const int64_t at = kDay0Ms + 3 * kHourMs + 5 * 60'000;  // 03:05 UTC
    training_.fail = true;
    clock_.Set(at - c.last_run_hours_before * kHourMs);
    LookOptions o = Options();
    o.dir = dir_ / ("look" + std::to_string(c.last_run_hours_before));
    auto look = Make(std::move(o));
    look->Enable();
    look->Train({});  // a failed run also sets the time of the last run
    clock_.Set(at);
    look->Tick();
    EXPECT_EQ(look->KickPending(), c.asks);
  }
}

TEST_F(LookServiceTest, NotEnoughLabelledTracksSetsOnlyLastError) {
  // The real training over an empty store.
  LookOptions o = Options();
  o.train_once = {};
  auto look = Make(std::move(o));
  look->Enable();
  look->Track(TrackOf("t1", NowNs(), 1), true);  // no label anywhere
  look->DrainPuts();
  testkit::LogCapture logs;
  look->Train({});
  const json::Json s = J(look->Status());
  EXPECT_EQ(s["state"], "collecting");
  EXPECT_EQ(s["last_error"], "error") << s.dump();
  EXPECT_EQ(s["new_labelled"], 0);
  EXPECT_TRUE(logs.With({"look training failed"}).empty());

  // Another failure is warned about.
  LookOptions b = Options();
  b.dir = dir_ / "lookb";
  b.train_once = [](std::stop_token, xcam::TrackStore&) -> LookTraining { throw Error("disk", "io"); };
  auto broken = Make(std::move(b));
  broken->Enable();
  broken->Train({});
  EXPECT_EQ(J(broken->Status())["last_error"], "io");
  EXPECT_EQ(logs.With({"look training failed", "io"}).size(), 1u);
}

TEST_F(LookServiceTest, TwoTrainRequestsOneRun) {
  auto look = Make();
  look->Enable();
  EXPECT_TRUE(look->Kick());
  EXPECT_FALSE(look->Kick());
  std::jthread loop([&](std::stop_token st) { look->Loop(st); });
  ASSERT_TRUE(testkit::Eventually([&] { return training_.runs.load() == 1 && !look->KickPending(); }));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(training_.runs.load(), 1);
}

TEST_F(LookServiceTest, LoopStoresTracksAndTicksOnTheClock) {
  auto look = Make();
  look->Enable();
  std::jthread loop([&](std::stop_token st) { look->Loop(st); });
  look->Track(TrackOf("t1", NowNs(), 1), true);
  ASSERT_TRUE(testkit::Eventually([&] { return J(look->Status())["tracks_kept"] == 1; }));
  // A tag applied by the tick's housekeeping.
  store::PutTrackLabel(Store(), {.track_id = "t1", .verdict = "person", .person_id = "per_a", .at_ms = 7});
  clock_.WaitForSleepers(1);
  clock_.Advance(LookService::kTick);
  ASSERT_TRUE(testkit::Eventually([&] { return J(look->Status())["labelled_kept"] == 1; }));
}

TEST_F(LookServiceTest, HousekeepingReappliesTagsAfterARestartNotAfterTagged) {
  Stored({TrackOf("t1", NowNs() - 600 * kLookSecond, 2)});
  store::TrackLabel tag{.track_id = "t1", .verdict = "person", .person_id = "per_a", .at_ms = 100};
  store::PutTrackLabel(Store(), tag);
  {
    auto look = Make();
    look->Enable();
    look->Tagged({}, {}, tag, TrackOf("t1", NowNs() - 600 * kLookSecond, 2));
    EXPECT_EQ(J(look->Status())["new_labelled"], 1);
    EXPECT_EQ(J(look->Status())["labelled_kept"], 1);
    look->Housekeeping();
    EXPECT_EQ(J(look->Status())["new_labelled"], 1);  // not taught twice
  }
  auto restarted = Make();
  restarted->Enable();
  EXPECT_EQ(J(restarted->Status())["new_labelled"], 0);
  restarted->Housekeeping();
  EXPECT_EQ(J(restarted->Status())["new_labelled"], 1);
  restarted->Housekeeping();  // the tag is behind tagsSince now
  EXPECT_EQ(J(restarted->Status())["new_labelled"], 1);
}

TEST_F(LookServiceTest, RelabelOfNoRowKeepsTheTagForHousekeeping) {
  auto look = Make();
  look->Enable();
  store::TrackLabel tag{.track_id = "late", .verdict = "unknown", .at_ms = 50};
  store::PutTrackLabel(Store(), tag);
  look->Tagged({}, {}, tag, TrackOf("late", NowNs(), 1));
  EXPECT_EQ(J(look->Status())["new_labelled"], 0);
  // The track is stored afterwards; housekeeping marks it a stranger.
  look->Track(TrackOf("late", NowNs(), 1), true);
  look->DrainPuts();
  EXPECT_EQ(J(look->Status())["labelled_kept"], 0);
  look->Housekeeping();
  EXPECT_EQ(J(look->Status())["labelled_kept"], 1);
}

TEST_F(LookServiceTest, TaggedVerdicts) {
  auto look = Make();
  look->Enable();
  const int64_t yesterday = NowNs() - 86'400 * kLookSecond;
  Stored({});
  look->Track(TrackOf("a", yesterday, 2), true);
  look->Track(TrackOf("b", NowNs(), 2), true);
  look->DrainPuts();
  testkit::LogCapture logs;
  // Named yesterday: the resolver holds it, without clothes.
  look->Tagged({}, {}, {.track_id = "a", .verdict = "person", .person_id = "per_a", .at_ms = 1},
               TrackOf("a", yesterday, 2));
  EXPECT_EQ(look->resolver().People(), std::vector<std::string>{"per_a"});
  look->Tagged({}, {}, {.track_id = "b", .verdict = "not_a_person", .at_ms = 2}, TrackOf("b", NowNs(), 2));
  EXPECT_EQ(J(look->Status())["tracks_kept"], 1);
  // A clear takes the label back and counts nothing.
  look->Tagged({}, {}, {.track_id = "a", .verdict = "clear", .at_ms = 3}, TrackOf("a", yesterday, 2));
  const json::Json s = J(look->Status());
  EXPECT_EQ(s["labelled_kept"], 0);
  EXPECT_EQ(s["new_labelled"], 2);
  EXPECT_TRUE(look->resolver().People().empty());
  EXPECT_TRUE(logs.With({"look tag not stored"}).empty());
}

TEST_F(LookServiceTest, CameraLinkOnlyForValidLinksWhileOn) {
  auto graph = std::make_shared<xcam::Graph>();
  graph->links.push_back({.from = "a", .to = "b", .lo_ms = 2000, .hi_ms = 9000, .valid = true});
  graph->links.push_back({.from = "b", .to = "a", .lo_ms = 1000, .hi_ms = 5000, .valid = false});
  Stored({}, xcam::Saved{.day = nullptr, .body = nullptr, .graph = graph, .stats = nullptr});
  auto look = Make();
  EXPECT_FALSE(std::get<2>(look->CameraLink("a", "b")));  // off
  look->Enable();
  const auto [lo, hi, found] = look->CameraLink("a", "b");
  EXPECT_TRUE(found);
  EXPECT_EQ(lo, std::chrono::milliseconds(2000));
  EXPECT_EQ(hi, std::chrono::milliseconds(9000));
  EXPECT_FALSE(std::get<2>(look->CameraLink("b", "a")));
  EXPECT_FALSE(std::get<2>(look->CameraLink("a", "c")));
}

TEST_F(LookServiceTest, SavedStatusWithoutModelsAsksForARun) {
  Stored({}, xcam::Saved{.day = nullptr,
                         .body = nullptr,
                         .graph = nullptr,
                         .stats = std::make_shared<const json::Json>(J(xcam::StatusJson({})))});
  auto look = Make();
  look->Enable();
  EXPECT_TRUE(look->KickPending());
}

TEST_F(LookServiceTest, FetchIsStoppedAndJoinedByClose) {
  std::atomic<bool> began{false}, saw_stop{false}, ended{false};
  LookOptions o = Options();
  o.load_look = [] { return false; };
  o.fetch = [&](std::stop_token stop) {
    began = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    saw_stop = stop.stop_requested();
    ended = true;
  };
  auto look = Make(std::move(o));
  look->Enable();
  EXPECT_TRUE(J(look->Status())["fetching_model"]);
  ASSERT_TRUE(testkit::Eventually([&] { return began.load(); }));
  look->Close();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(saw_stop);
  // Closed: nothing is taught, stored or fetched any more.
  look->Enable();
  EXPECT_FALSE(look->On());
}

TEST_F(LookServiceTest, FetchEndsAfterItsLimit) {
  LookOptions o = Options();
  o.load_look = [] { return false; };
  o.fetch = [](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    throw Error("models: stopped", "canceled");
  };
  testkit::LogCapture logs;
  auto look = Make(std::move(o));
  look->Enable();
  clock_.WaitForSleepers(1);
  clock_.Advance(LookService::kFetchLimit);
  // The warning follows the state: wait for it rather than read it at once.
  ASSERT_TRUE(testkit::Eventually([&] { return !logs.With({"appearance model not fetched"}).empty(); }));
  EXPECT_EQ(J(look->Status())["fetching_model"], false);
  EXPECT_EQ(logs.With({"appearance model not fetched"}).size(), 1u);
}

// The routes on the kit's mux.
class LookRoutesTest : public LookServiceTest {
 protected:
  void Mount(LookService* look) {
    look_ = look;
    routes_ = std::make_unique<LookRoutes>([this] { return look_; }, nullptr);
    RouteBindings b;
    routes_->BindRoutes(b);
    mux_ = GatedMux(b);
  }
  LookService* look_ = nullptr;
  std::unique_ptr<LookRoutes> routes_;
};

TEST_F(LookRoutesTest, WithoutServiceOffAnd409) {
  Mount(nullptr);
  const ApiReply r = Call("GET", "/v1/people/look");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.body["enabled"]);
  EXPECT_EQ(r.body["state"], "off");
  EXPECT_FALSE(r.body["appearance_model"]);
  EXPECT_FALSE(r.body.contains("new_labelled"));
  const ApiReply t = Call("POST", "/v1/people/look/train");
  EXPECT_EQ(t.status, 409);
  EXPECT_EQ(t.body["error"]["code"], "look_off");
  EXPECT_EQ(t.body["error"]["message"], "learning the family's look is off (people settings learn_look)");
}

TEST_F(LookRoutesTest, TrainBodies) {
  auto look = Make();
  look->Enable();
  Mount(look.get());
  struct Case {
    std::string body;
    int status;
  };
  for (const Case& c : {Case{"", 202}, Case{"{}", 202}, Case{R"({"x":1})", 422}, Case{"[]", 422},
                        Case{"{\"x\":\"" + std::string(2 << 20, 'a') + "\"}", 413}}) {
    SCOPED_TRACE(c.body.substr(0, 10));
    const ApiReply r = Call("POST", "/v1/people/look/train", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 202) {
      EXPECT_TRUE(r.body["enabled"]);
      EXPECT_EQ(r.body["state"], "collecting");
    }
  }
  EXPECT_TRUE(look->KickPending());
  EXPECT_EQ(Call("GET", "/v1/people/look?x=1").status, 422);
  look->Disable();
  EXPECT_EQ(Call("POST", "/v1/people/look/train", "{}").status, 409);
}

TEST_F(LookRoutesTest, OwnerOnly) {
  auto look = Make();
  look->Enable();
  Mount(look.get());
  for (Role role : {Role::kViewer, Role::kGuest}) {
    role_ = role;
    EXPECT_EQ(Call("GET", "/v1/people/look").status, 403);
    EXPECT_EQ(Call("POST", "/v1/people/look/train", "{}").status, 403);
  }
  EXPECT_FALSE(look->KickPending());
}

}  // namespace
}  // namespace tavrel::worker
