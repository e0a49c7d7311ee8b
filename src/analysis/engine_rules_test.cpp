// The engine's rules through Observe: what fires, when, with which push,
// and what the runs leave in action_runs. The engine runs its own executor
// with a recording notifier; every callback checks that the state lock is
// not held while it runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "analysis/engine.h"
#include "analysis/engine_fixture_testing.h"
#include "analysis/look_sink.h"
#include "base/json.h"
#include "rules/rule_json.h"
#include "store/events.h"
#include "testkit/log_capture.h"
#include "testkit/tempdir.h"
#include "vision/geom/zone.h"
#include "vision/pipeline/trace_switch.h"
#include "vision/xcam/track_json.h"

namespace tavrel::analysis {
namespace {

using std::chrono::milliseconds;
namespace vp = vision::pipeline;
constexpr int64_t kT0 = 1'700'000'000'000;

vp::PathPoint At(int64_t ms, float x, float y) { return {.ts_ms = kT0 + ms, .x = x, .y = y, .box = {}}; }

class RulesTest : public EngineFixture {
 protected:
  class PushLog : public actions::Notifier {
   public:
    void Notify(const cloud::Notification& push) const override {
      std::lock_guard lock(mu_);
      got_.push_back(push);
    }
    std::vector<cloud::Notification> Take() const {
      std::lock_guard lock(mu_);
      return std::exchange(got_, {});
    }

   private:
    mutable std::mutex mu_;
    mutable std::vector<cloud::Notification> got_;
  };

  EngineConfig Config() {
    EngineConfig cfg;
    cfg.store = store_.get();
    cfg.data_dir = tmp_ / "data";
    cfg.clock = &clock_;
    cfg.location = base::Zone();
    cfg.early_alert = milliseconds(1500);
    cfg.camera_name = [this](const std::string& did) {
      Probe("camera_name");
      return did == "c1" ? std::string("Porch") : std::string();
    };
    cfg.person_name = [this](const std::string& id) {
      Probe("person_name");
      return id == "per_ann" ? std::string("Ann") : id == "per_bob" ? std::string("Bob") : std::string();
    };
    cfg.notifier = [this] { return std::shared_ptr<const actions::Notifier>(pushes_); };
    cfg.zones = [this](const std::string&) {
      Probe("zones");
      return CameraZones{{"drive", drive_}};
    };
    cfg.push_group = [this](const store::Event& row) {
      Probe("push_group");
      return group_ ? *group_ : PushGroup{row.id, {}};
    };
    cfg.hide_names = [this] {
      Probe("hide_names");
      return hide_;
    };
    cfg.quiet_groups = [this] {
      Probe("quiet_groups");
      return std::set<std::string>{"grp_quiet"};
    };
    return cfg;
  }
  void Start(EngineConfig cfg) { engine_ = Engine::NewEngine(std::move(cfg)); }
  void Start() { Start(Config()); }

  static rules::Rule Rule(int n, std::string trigger, std::string speed = "") {
    rules::Rule r = NumberedRule(n, std::move(trigger), {rules::Action{.kind = "notify"}});
    r.speed = std::move(speed);
    return r;
  }
  void Store(const rules::Rule& r) { StoreRule(*store_, r, ++created_); }

  void Observe(std::string kind, uint64_t track, std::string cls = "", std::vector<vp::PathPoint> path = {}) {
    vp::Observation o;
    o.kind = std::move(kind);
    o.camera = "c1";
    o.track_id = track;
    o.cls = std::move(cls);
    o.label = o.cls == "vehicle" ? "car" : o.cls == "animal" ? "dog" : "";
    o.path = std::move(path);
    engine_->Observe(std::move(o));
  }
  void Identify(uint64_t track, std::string person, std::vector<std::string> groups = {}) {
    vp::Observation o;
    o.kind = person.empty() ? "stranger_confirmed" : "person_identified";
    o.camera = "c1";
    o.track_id = track;
    o.identity = vp::Identity{.kind = person.empty() ? "person_unknown" : "person_known",
                              .person_id = std::move(person),
                              .groups = std::move(groups),
                              .confidence = 0.9f,
                              .by = "face"};
    engine_->Observe(std::move(o));
  }
  std::vector<cloud::Notification> Pushes() {
    EngineTesting::WaitRuns(*engine_);
    return pushes_->Take();
  }
  // Waits for the timers' runs after moving the clock; for none, gives the
  // timer task a moment so that a wrong push would show.
  std::vector<cloud::Notification> After(milliseconds d, size_t want) {
    clock_.Advance(d);
    if (want == 0) std::this_thread::sleep_for(milliseconds(100));
    std::vector<cloud::Notification> out;
    for (int i = 0; i < 1000 && out.size() < want; ++i) {
      for (auto& p : Pushes()) out.push_back(std::move(p));
      if (out.size() < want) std::this_thread::sleep_for(milliseconds(5));
    }
    return out;
  }
  // Starts the engine with the known-person rule in a 600 s cooldown and
  // has it fire for Ann, the first person of displayed event "evt_shown".
  rules::Rule AnnPushed(rules::Rule known) {
    known.cooldown_seconds = 600;
    Store(known);
    Start();
    group_ = PushGroup{"evt_shown", {}};
    Observe("track_started", 1, "person");
    Identify(1, "per_ann");
    return known;
  }
  std::string EventOf(uint64_t track) { return EngineTesting::Record(*engine_, "c1", track)->ev.id; }
  int64_t StoredFired(const rules::Rule& r) { return store::GetRule(*store_, r.id).last_fired_ms; }

  base::FakeClock clock_{kT0};
  std::shared_ptr<PushLog> pushes_ = std::make_shared<PushLog>();
  vision::geom::RegionPtr drive_ =
      vision::geom::Zone::Parse(R"({"include":[{"type":"rect","x":0.5,"y":0.5,"w":0.5,"h":0.5}]})").Compile();
  std::optional<PushGroup> group_;
  bool hide_ = false;
  int64_t created_ = 0;
};

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::SizeIs;

auto Push(std::string key, std::vector<std::string> args) {
  return ::testing::AllOf(Field(&cloud::Notification::loc_key, key), Field(&cloud::Notification::loc_args, args));
}

TEST_F(RulesTest, OncePerEventCooldownStoredOnlyForNormalFirings) {
  rules::Rule car = Rule(1, "vehicle");
  car.cooldown_seconds = 60;
  Store(car);
  Start();
  Observe("track_started", 1, "vehicle");
  const std::string first = EventOf(1);
  auto got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.vehicle", {"Porch"})));
  EXPECT_EQ(got[0].kind, "vehicle");
  EXPECT_EQ(got[0].event_id, first);
  EXPECT_EQ(StoredFired(car), kT0);
  clock_.Advance(milliseconds(10'000));
  Observe("track_started", 2, "vehicle");  // inside the cooldown
  EXPECT_THAT(Pushes(), IsEmpty());
  clock_.Advance(milliseconds(51'000));
  Observe("track_started", 3, "vehicle");
  EXPECT_THAT(Pushes(), SizeIs(1));
  EXPECT_EQ(StoredFired(car), kT0 + 61'000);
  EXPECT_THAT(engine_->Fired(first), ElementsAre(car.id));
  EXPECT_THAT(engine_->Fired(EventOf(2)), IsEmpty());
  // The result of the push is recorded against its event.
  auto runs = store::ActionRuns(*store_, first);
  ASSERT_THAT(runs, SizeIs(1));
  EXPECT_EQ(runs[0].kind, "notify");
  EXPECT_EQ(runs[0].rule_id, car.id);
  EXPECT_TRUE(runs[0].ok);
  EXPECT_EQ(runs[0].at_ms, kT0);
  EXPECT_EQ(engine_->AlertLatency().alert.calls, 2u);
  EXPECT_EQ(engine_->AlertLatency().notify_call.calls, 2u);
}

TEST_F(RulesTest, GroupedFollowUpNamesTheNextPersonOfTheDisplayedEvent) {
  const rules::Rule known = AnnPushed(Rule(1, "person_known"));
  auto got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.family", {"Ann", "Porch"})));
  EXPECT_EQ(got[0].collapse_id, "evt_shown.family");
  EXPECT_FALSE(got[0].silent);
  clock_.Advance(milliseconds(5'000));
  group_ = PushGroup{"evt_shown", {"per_ann"}};
  Observe("track_started", 2, "person");
  Identify(2, "per_bob");
  got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.family", {"Ann & Bob", "Porch"})));
  EXPECT_EQ(got[0].collapse_id, "evt_shown.family");
  EXPECT_EQ(StoredFired(known), kT0);  // a follow-up moves no stored cooldown
  // Already named, names hidden, another displayed event: nothing.
  group_ = PushGroup{"evt_shown", {"per_ann", "per_bob"}};
  Observe("track_started", 3, "person");
  Identify(3, "per_ann");
  hide_ = true;
  group_ = PushGroup{"evt_shown", {"per_ann"}};
  Observe("track_started", 4, "person");
  Identify(4, "per_bob");
  hide_ = false;
  group_ = PushGroup{"evt_other", {}};
  Observe("track_started", 5, "person");
  Identify(5, "per_bob");
  EXPECT_THAT(Pushes(), IsEmpty());
}

TEST_F(RulesTest, NotifyOnlyFollowUpsDropRepeatsAndOtherActions) {
  rules::Rule known = Rule(1, "person_known");
  known.actions = {rules::Action{.kind = "notify", .repeat_seconds = 60, .until_ack = true, .repeat_for_seconds = 600},
                   rules::Action{.kind = "keep"}};
  AnnPushed(known);
  EXPECT_THAT(Pushes(), SizeIs(1));
  group_ = PushGroup{"evt_shown", {"per_ann"}};
  Observe("track_started", 2, "person");
  const std::string second = EventOf(2);
  Identify(2, "per_bob");
  EXPECT_THAT(Pushes(), SizeIs(1));
  auto runs = store::ActionRuns(*store_, second);
  ASSERT_THAT(runs, SizeIs(1));  // the keep action did not run again
  EXPECT_EQ(runs[0].kind, "notify");
}

TEST_F(RulesTest, ReloadKeepsCooldownsAndSkipsUnreadableRules) {
  rules::Rule car = Rule(1, "vehicle");
  car.cooldown_seconds = 60;
  Store(car);
  store::PutRule(*store_, {.id = "rule_00000000000000bd", .definition = "{\"name\":\"secret-token\"", .created_ms = 9});
  testkit::LogCapture logs;
  Start();
  EXPECT_THAT(logs.With({"stored rule unreadable", "rule_id=rule_00000000000000bd"}), SizeIs(1));
  EXPECT_THAT(logs.With({"secret-token"}), IsEmpty());
  store_->Run([](store::Db& db) {
    db.Exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON rules BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  });
  Observe("track_started", 1, "vehicle");
  EXPECT_THAT(Pushes(), SizeIs(1));
  EXPECT_THAT(logs.With({"rule cooldown not stored", "rule_id=" + car.id, "kind="}), SizeIs(1));
  store_->Run([](store::Db& db) { db.Exec("DROP TRIGGER refuse"); });
  engine_->ReloadRules();
  clock_.Advance(milliseconds(30'000));
  Observe("track_started", 2, "vehicle");
  EXPECT_THAT(Pushes(), IsEmpty());  // the in-memory cooldown held
}

TEST_F(RulesTest, UnreadableRulesStillGiveAnEngine) {
  Store(Rule(1, "vehicle"));
  store_->Run([](store::Db& db) { db.Exec("ALTER TABLE rules RENAME TO rules_gone"); });
  std::exception_ptr error;
  engine_ = Engine::NewEngine(Config(), &error);
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(error);
  EXPECT_THROW(engine_->ReloadRules(), std::exception);
  Observe("track_started", 1, "vehicle");
  EXPECT_THAT(Pushes(), IsEmpty());
  store_->Run([](store::Db& db) { db.Exec("ALTER TABLE rules_gone RENAME TO rules"); });
  engine_->ReloadRules();
  Observe("track_started", 2, "vehicle");
  EXPECT_THAT(Pushes(), SizeIs(1));
}

TEST_F(RulesTest, AReloadForgetsDeletedRules) {
  AnnPushed(Rule(1, "person_known"));
  EXPECT_THAT(Pushes(), SizeIs(1));
  EXPECT_EQ(EngineTesting::RuleMemory(*engine_), 2u);
  engine_->ReloadRules();
  EXPECT_EQ(EngineTesting::RuleMemory(*engine_), 2u);
  store_->Run([](store::Db& db) { db.Exec("DELETE FROM rules"); });
  engine_->ReloadRules();
  EXPECT_EQ(EngineTesting::RuleMemory(*engine_), 0u);
}

TEST_F(RulesTest, SchedulesOverDaylightSavingNights) {
  rules::Rule spring = Rule(1, "vehicle");
  spring.cameras = {"c1"};
  spring.schedule = rules::Schedule{.from = "01:30", .to = "03:30"};
  Store(spring);
  EngineConfig cfg = Config();
  cfg.location = base::Zone::Named("Europe/Berlin");
  Start(std::move(cfg));
  struct Case {
    const char* utc;  // Unix ms given as text for the failure message
    int64_t at_ms;
    bool fires;
  };
  // 2023-03-26: 02:00 CET becomes 03:00 CEST; 2023-10-29: 03:00 CEST
  // becomes 02:00 CET, so 02:30 comes twice.
  const Case cases[] = {
      {"03-26 00:45Z = 01:45 CET", 1679791500000, true},   {"03-26 01:15Z = 03:15 CEST", 1679793300000, true},
      {"03-26 01:45Z = 03:45 CEST", 1679795100000, false}, {"10-29 00:30Z = 02:30 CEST", 1698539400000, true},
      {"10-29 01:30Z = 02:30 CET", 1698543000000, true},   {"10-29 02:45Z = 03:45 CET", 1698547500000, false},
  };
  uint64_t track = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    clock_.Set(c.at_ms);
    Observe("track_started", ++track, "vehicle");
    EXPECT_THAT(Pushes(), SizeIs(c.fires ? 1 : 0));
  }
}

TEST_F(RulesTest, LoiteringAtTheEdgesOfTime) {
  rules::Rule now = Rule(1, "loitering");
  now.trigger.seconds = 0;
  Store(now);
  rules::Rule never = Rule(2, "loitering");
  never.trigger.seconds = 1'000'000'000;
  Store(never);
  Start();
  Observe("track_started", 1, "person");
  // Backwards in time: no stay is negative enough to count.
  Observe("track_updated", 1, "", {At(10'000, 0.7f, 0.7f), At(-1'000'000'000'000, 0.7f, 0.7f)});
  EXPECT_THAT(Pushes(), IsEmpty());
  Observe("track_updated", 1, "", {At(20'000, 0.7f, 0.7f)});
  EXPECT_THAT(Pushes(), ElementsAre(Push("event.loitering", {"Porch"})));
  EXPECT_THAT(engine_->Fired(EventOf(1)), ElementsAre(now.id));
}

TEST_F(RulesTest, WaitsAndEarlyAlerts) {
  Store(Rule(1, "person_unknown", "instant"));
  Store(Rule(2, "person_unknown", "accurate"));
  Store(Rule(3, "person_unknown"));
  rules::Rule any = Rule(4, "person_any", "balanced");
  Store(any);
  Start();
  EXPECT_THAT(EngineTesting::PersonWaits(*engine_),
              ElementsAre(milliseconds(500), milliseconds(3000), milliseconds(1500)));
  Observe("track_started", 1, "person");
  const std::string id = EventOf(1);
  EXPECT_THAT(Pushes(), IsEmpty());  // the waiting person_any rule held back
  auto got = After(milliseconds(500), 1);
  ASSERT_THAT(got, ElementsAre(Push("event.person", {"Porch"})));
  EXPECT_EQ(got[0].category, "stranger");
  EXPECT_EQ(got[0].collapse_id, id);
  EXPECT_FALSE(got[0].silent);
  // Identity before the 1.5 s wait: the person_any rule names the person,
  // rule 3 sends no early alert.
  Identify(1, "per_ann");
  EXPECT_THAT(Pushes(), SizeIs(1));  // rule 1's quiet follow-up
  got = After(milliseconds(1000), 1);
  ASSERT_THAT(got, ElementsAre(Push("event.family", {"Ann", "Porch"})));
  EXPECT_EQ(got[0].category, "event");
  EXPECT_THAT(After(milliseconds(1500), 0), IsEmpty());
  engine_->Close();                        // the timers' bodies are over, their writes made
  EXPECT_EQ(StoredFired(Rule(1, "")), 0);  // early alerts store no cooldown
  EXPECT_EQ(StoredFired(any), kT0 + 1500);
}

TEST_F(RulesTest, EarlyStrangerTurnsOutKnownOrStranger) {
  Store(Rule(1, "person_unknown", "instant"));
  Start();
  Observe("track_started", 1, "person");
  const std::string known = EventOf(1);
  Observe("track_started", 2, "person");
  const std::string stranger = EventOf(2);
  Observe("track_started", 3, "person");
  EXPECT_THAT(After(milliseconds(500), 3), SizeIs(3));
  Identify(1, "per_ann");
  auto got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.family", {"Ann", "Porch"})));
  EXPECT_TRUE(got[0].silent);
  EXPECT_EQ(got[0].collapse_id, known);
  EXPECT_EQ(got[0].category, "event");
  Identify(2, "");
  got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.stranger", {"Porch"})));
  EXPECT_TRUE(got[0].silent);
  EXPECT_EQ(got[0].collapse_id, stranger);
  Identify(2, "");  // fired already
  vp::Observation o;
  o.kind = "person_unresolved";
  o.camera = "c1";
  o.track_id = 3;
  o.identity = vp::Identity{.kind = "person_any"};
  engine_->Observe(std::move(o));
  EXPECT_THAT(Pushes(), IsEmpty());
}

TEST_F(RulesTest, NoEarlyAlertAfterCloseOrWithoutNotifyOrInCooldown) {
  rules::Rule keep = Rule(1, "person_unknown", "instant");
  keep.actions = {rules::Action{.kind = "keep"}};
  Store(keep);
  rules::Rule cool = Rule(2, "person_unknown", "instant");
  cool.cooldown_seconds = 3600;
  Store(cool);
  Start();
  Observe("track_started", 1, "person");
  EXPECT_THAT(After(milliseconds(500), 1), SizeIs(1));  // only rule 2
  Observe("track_ended", 1);
  Observe("track_started", 2, "person");
  EXPECT_THAT(After(milliseconds(500), 0), IsEmpty());  // rule 2 in its cooldown
  clock_.Advance(milliseconds(3600'000));
  Observe("track_started", 3, "person");
  engine_->Close();
  EXPECT_THAT(After(milliseconds(1000), 0), IsEmpty());
}

TEST_F(RulesTest, LinesByDirectionLoiteringAndZones) {
  rules::Rule line = Rule(1, "line_crossed");
  line.trigger.line = {{0.5, 0.0}, {0.5, 1.0}};
  line.trigger.direction = "left";
  Store(line);
  rules::Rule loiter = Rule(2, "loitering");
  loiter.trigger.seconds = 10;
  loiter.zones = {"drive"};
  Store(loiter);
  rules::Rule zoned = Rule(3, "person_any");
  zoned.zones = {"drive"};
  Store(zoned);
  Start();
  Observe("track_started", 1, "person");
  EXPECT_THAT(Pushes(), IsEmpty());  // not in the zone yet
  // To the +1 side (not "left"), then back to -1: one alert, on the way back.
  Observe("track_updated", 1, "", {At(0, 0.6f, 0.2f), At(1, 0.6f, 0.2f), At(2, 0.6f, 0.2f)});
  Observe("track_updated", 1, "", {At(3, 0.4f, 0.2f), At(4, 0.4f, 0.2f), At(5, 0.4f, 0.2f)});
  EXPECT_THAT(Pushes(), IsEmpty());
  Observe("track_updated", 1, "", {At(6, 0.6f, 0.2f), At(7, 0.6f, 0.2f), At(8, 0.6f, 0.2f)});
  auto got = Pushes();
  ASSERT_THAT(got, ElementsAre(Push("event.person", {"Porch"})));
  // In the zone at 10 s and 14 s, out at 16 s, in at 17 s, 26 s and 28 s:
  // the zone rule fires at once, loitering at 28 s (the stay began at 17 s).
  const float nan = std::nanf("");
  Observe("track_updated", 1, "", {At(10'000, 0.7f, 0.7f), At(14'000, 0.7f, 0.7f), At(15'000, nan, 0.7f)});
  ASSERT_THAT(Pushes(), ElementsAre(Push("event.person", {"Porch"})));
  Observe("track_updated", 1, "", {At(16'000, 0.2f, 0.7f), At(17'000, 0.7f, 0.7f), At(26'000, 0.7f, 0.7f)});
  EXPECT_THAT(Pushes(), IsEmpty());
  Observe("track_updated", 1, "", {At(28'000, 0.7f, 0.7f)});
  EXPECT_THAT(Pushes(), ElementsAre(Push("event.loitering", {"Porch"})));
  EXPECT_THAT(engine_->Fired(EventOf(1)), ::testing::UnorderedElementsAre(line.id, loiter.id, zoned.id));
}

TEST_F(RulesTest, AnimalsCrossNoLinesAndVehiclesDoNotLoiter) {
  rules::Rule line = Rule(1, "line_crossed");
  line.trigger.line = {{0.5, 0.0}, {0.5, 1.0}};
  Store(line);
  rules::Rule loiter = Rule(2, "loitering");
  loiter.trigger.seconds = 5;
  Store(loiter);
  rules::Rule bad = Rule(3, "line_crossed");
  bad.trigger.line = {{0.5, 0.0}};
  Store(bad);
  Start();
  const std::vector<vp::PathPoint> walk = {At(0, 0.4f, 0.2f), At(1, 0.4f, 0.2f), At(2, 0.4f, 0.2f),
                                           At(3, 0.6f, 0.2f), At(4, 0.6f, 0.2f), At(9'000, 0.6f, 0.2f)};
  Observe("track_started", 1, "animal");
  Observe("track_updated", 1, "", walk);
  EXPECT_THAT(Pushes(), IsEmpty());
  Observe("track_started", 2, "vehicle");
  Observe("track_updated", 2, "", walk);
  EXPECT_THAT(Pushes(), ElementsAre(Push("event.vehicle", {"Porch"})));
  Observe("track_started", 3, "person");
  Observe("track_updated", 3, "", walk);
  // Both rules fire on the same point; their runs may end in either order.
  EXPECT_THAT(Pushes(),
              ::testing::UnorderedElementsAre(Push("event.person", {"Porch"}), Push("event.loitering", {"Porch"})));
}

TEST_F(RulesTest, TestRuleRecordsNothingAndPublishNeedsViewers) {
  Start();
  rules::Rule r = Rule(1, "");
  r.actions.push_back(rules::Action{.kind = "state"});
  auto results = engine_->TestRule(base::Deadline(), r);
  ASSERT_THAT(results, SizeIs(2));
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].error, "publish_failed");  // the engine has no publisher: "no_viewers"
  auto got = Pushes();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].event_id, "evt_test");
  EXPECT_THAT(store::ActionRuns(*store_, "evt_test"), IsEmpty());
}

TEST_F(RulesTest, AStateActionPublishesTheEventWithItsAlertAndTracesMarkTheAlert) {
  struct Recorder : Publisher {
    void PublishEvent(const json::Json& e) override {
      std::lock_guard lock(mu);
      if (e.contains("alert")) alerts.push_back(e);
    }
    std::mutex mu;
    std::vector<json::Json> alerts;
  } publisher;
  rules::Rule car = Rule(1, "vehicle");
  car.name = "Driveway";
  car.actions = {rules::Action{.kind = "notify"}, rules::Action{.kind = "state"}};
  Store(car);
  EngineConfig cfg = Config();
  cfg.publisher = &publisher;
  Start(std::move(cfg));
  vp::Observation o;
  o.kind = "track_started";
  o.camera = "c1";
  o.track_id = 1;
  o.cls = "vehicle";
  o.label = "car";
  o.trace = std::make_shared<vp::Trace>();
  auto trace = o.trace;
  engine_->Observe(std::move(o));
  EngineTesting::WaitRuns(*engine_);
  ASSERT_THAT(publisher.alerts, SizeIs(1));
  EXPECT_EQ(publisher.alerts[0]["alert"],
            json::Json::parse(R"({"rule_id":"rule_0000000000000001","rule":"Driveway","trigger":"vehicle"})"));
  EXPECT_EQ(publisher.alerts[0]["kind"], "vehicle");
  ASSERT_TRUE(trace->info);
  EXPECT_EQ(trace->info->at("alerted"), 1);  // the run took a copy of the trace
  EXPECT_FALSE(trace->info->contains("ok"));
  std::vector<std::string> stages;
  for (const auto& m : trace->marks) stages.push_back(m.stage);
  EXPECT_THAT(stages, ElementsAre("observe", "rules", "snapshot", "saved"));
  auto runs = store::ActionRuns(*store_, EventOf(1));
  ASSERT_THAT(runs, SizeIs(2));
  EXPECT_TRUE(runs[0].ok && runs[1].ok);
}

TEST_F(RulesTest, FiredRemembersEndedEventsForALinkableWhile) {
  Store(Rule(1, "vehicle"));
  Start();
  Observe("track_started", 1, "vehicle");
  const std::string id = EventOf(1);
  Observe("track_ended", 1);
  EXPECT_THAT(Pushes(), SizeIs(1));
  clock_.Advance(milliseconds(Engine::kLinkableMs));
  EXPECT_THAT(engine_->Fired(id), SizeIs(1));
  clock_.Advance(milliseconds(1));
  EXPECT_THAT(engine_->Fired(id), IsEmpty());
}

// The engine's traces reach the trace writer: a slow observation as "obs",
// a rule run's alert whatever its time; an observation that went out as an
// alert, or a quick one, is not written again.
TEST_F(RulesTest, SlowObservationsAndAlertsReachTheTraceWriter) {
  struct Written {
    std::mutex mu;
    std::vector<vp::Trace> traces;
  } written;
  vp::TraceSwitch tracing;
  // Far above what a quick observation takes on a loaded machine.
  tracing.slow = std::chrono::seconds(2);
  tracing.file.write = [&written](const vp::Trace& t) {
    std::lock_guard lock(written.mu);
    written.traces.push_back(t);
  };
  Store(Rule(1, "vehicle"));
  EngineConfig cfg = Config();
  cfg.tracing = &tracing;
  Start(std::move(cfg));
  const int64_t now = base::SystemClock().NowNs();
  auto traced = [&](std::string kind, uint64_t track, std::string cls, int64_t age_ns) {
    vp::Observation o;
    o.kind = std::move(kind);
    o.camera = "c1";
    o.track_id = track;
    o.cls = std::move(cls);
    o.trace = std::make_shared<vp::Trace>(vp::Trace{.kind = "frame", .camera = "c1", .t0_ns = now - age_ns});
    engine_->Observe(std::move(o));
  };
  traced("track_started", 1, "vehicle", 10'000'000'000);  // fires: its alert goes out
  traced("track_started", 2, "person", 10'000'000'000);   // slow, no rule
  traced("track_started", 3, "person", 0);               // quick
  EngineTesting::WaitRuns(*engine_);
  std::lock_guard lock(written.mu);
  ASSERT_THAT(written.traces, SizeIs(2));
  std::map<std::string, const vp::Trace*> by_kind;
  for (const vp::Trace& t : written.traces) by_kind[t.kind] = &t;
  ASSERT_TRUE(by_kind.contains("alert") && by_kind.contains("obs"));
  const vp::Trace& alert = *by_kind["alert"];
  ASSERT_TRUE(alert.info);
  EXPECT_EQ(alert.info->at("ok"), 1);
  std::vector<std::string> stages;
  for (const auto& m : alert.marks) stages.push_back(m.stage);
  EXPECT_THAT(stages, ::testing::IsSupersetOf({"observe", "rules", "action_go", "notify_start"}));
  stages.clear();
  for (const auto& m : by_kind["obs"]->marks) stages.push_back(m.stage);
  EXPECT_THAT(stages, ElementsAre("observe", "rules", "snapshot", "saved"));
}

// Answers each call with the next scripted decision (empty when none is
// left) and notes what it was shown.
class ScriptedSink : public LookSink {
 public:
  xcam::Decision Track(const xcam::Track& t, bool final) override {
    std::vector<int64_t> at;
    std::vector<const float*> deep;
    for (const xcam::Sample& x : t.samples) {
      at.push_back(x.at_ns);
      deep.push_back(x.deep.data());
    }
    calls.push_back({t.person, t.stranger, final, t.open, std::move(at), t.gait, std::move(deep)});
    if (script.empty()) return {};
    xcam::Decision d = script.front();
    script.erase(script.begin());
    return d;
  }
  struct Call {
    std::string person;
    bool stranger, final, open;
    std::vector<int64_t> at;  // of the samples
    std::vector<float> gait;
    std::vector<const float*> deep;  // where each sample's deep values are
  };
  std::vector<xcam::Decision> script;
  std::vector<Call> calls;
};

class LookTest : public RulesTest {
 protected:
  void Unresolved(uint64_t track) {
    vp::Observation o;
    o.kind = "person_unresolved";
    o.camera = "c1";
    o.track_id = track;
    o.identity = vp::Identity{.kind = "person_any"};
    engine_->Observe(std::move(o));
  }
  store::Event Row(uint64_t track) {
    for (const auto& e : store::ListEvents(*store_, {.limit = 100})) {
      if (e.track_id == track) return e;
    }
    ADD_FAILURE() << "no row of track " << track;
    return {};
  }
  json::Json Identity(uint64_t track) { return json::Json::parse(Row(track).identity); }
  // An observation of the track with looks taken at the given instants.
  void WithLooks(std::string kind, uint64_t track, std::vector<xcam::Sample> looks, std::vector<float> gait = {}) {
    vp::Observation o;
    o.kind = std::move(kind);
    o.camera = "c1";
    o.track_id = track;
    o.looks = std::move(looks);
    o.gait = std::move(gait);
    engine_->Observe(std::move(o));
  }
  static xcam::Sample Look(int64_t at_ns) {
    xcam::Sample s;
    s.at_ns = at_ns;
    s.deep.assign(xcam::kDeepValues, 0.036f);
    s.colour.assign(xcam::kColourValues, 0.083f);
    s.shape = {0.4f, 0.9f, -1, 0.6f, 1.2f, -1};
    s.facing = "front";
    s.box_h = 200;
    return s;
  }
  static std::vector<xcam::Sample> Looks(int64_t from, int64_t n) {
    std::vector<xcam::Sample> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(Look(from + i));
    return out;
  }
  static std::vector<int64_t> Range(int64_t from, int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(from + i);
    return out;
  }

  struct Counting : Publisher {
    void PublishEvent(const json::Json&) override { ++n; }
    int n = 0;
  };
  std::shared_ptr<ScriptedSink> sink_ = std::make_shared<ScriptedSink>();
  Counting published_;
};

TEST_F(LookTest, DecisionsAfterUnresolvedNameThePersonOnceAndFire) {
  Store(Rule(1, "person_known"));
  EngineConfig cfg = Config();
  cfg.person_groups = [](const std::string&) { return std::vector<std::string>{"grp_family"}; };
  Start(std::move(cfg));
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  Observe("track_updated", 1, "", {At(0, 0.2f, 0.9f)});
  EXPECT_THAT(sink_->calls, IsEmpty());  // no samples: nothing to say yet
  sink_->script = {{.person = "per_ann", .by = "appearance", .score = 0.9996, .confidence = 0.3f, .from = "c2"}};
  Unresolved(1);
  store::Event row = Row(1);
  EXPECT_EQ(row.kind, "person_known");
  EXPECT_EQ(row.person_id, "per_ann");
  EXPECT_EQ(row.group_ids, std::vector<std::string>{"grp_family"});
  EXPECT_EQ(
      Identity(1),
      json::Json::parse(R"({"face":0,"faces":0,"by":"appearance","confidence":0.3,"look_score":1,"from_did":"c2"})"));
  EXPECT_THAT(Pushes(), ElementsAre(Push("event.family", {"Ann", "Porch"})));
  // Applied: a second person decision is refused.
  sink_->script = {{.person = "per_bob", .by = "appearance", .score = 0.5, .confidence = 0.3f}};
  Unresolved(1);
  EXPECT_EQ(Row(1).person_id, "per_ann");
  ASSERT_THAT(sink_->calls, SizeIs(2));
  EXPECT_FALSE(sink_->calls[0].final);
  EXPECT_TRUE(sink_->calls[0].open);
}

TEST_F(LookTest, HintsRewriteTheIdentityOnceWithoutFiring) {
  Store(Rule(1, "person_known"));
  EngineConfig cfg = Config();
  cfg.publisher = &published_;
  Start(std::move(cfg));
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  const xcam::Decision hint{.hint = "per_bob", .hint_by = "body", .hint_score = 0.12345};
  sink_->script = {hint, hint};
  published_.n = 0;
  Unresolved(1);
  EXPECT_EQ(published_.n, 2);  // the observation's write and the hint's
  EXPECT_EQ(Identity(1),
            json::Json::parse(
                R"({"face":0,"faces":0,"by":"","hint_person_id":"per_bob","hint_by":"body","hint_score":0.123})"));
  EXPECT_EQ(Row(1).kind, "person_any");
  Unresolved(1);  // the same hint: nothing more to write
  EXPECT_EQ(published_.n, 3);
  EXPECT_EQ(Identity(1)["hint_person_id"], "per_bob");
  EXPECT_THAT(Pushes(), IsEmpty());
}

TEST_F(LookTest, FaceIdentityAndStrangerKeepDecisionsOut) {
  Start();
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  const xcam::Decision ann{.person = "per_ann", .by = "appearance", .score = 0.9, .confidence = 0.3f};
  sink_->script = {ann, ann};
  Identify(1, "per_bob");  // the sink learns, its answer is not used
  Observe("track_ended", 1);
  EXPECT_EQ(Row(1).person_id, "per_bob");
  Observe("track_started", 2, "person");
  Identify(2, "");
  sink_->script = {ann};
  Observe("track_ended", 2);
  EXPECT_EQ(Row(2).kind, "person_unknown");
  ASSERT_THAT(sink_->calls, SizeIs(4));
  EXPECT_EQ(sink_->calls[1].person, "per_bob");
  EXPECT_TRUE(sink_->calls[3].stranger);
  EXPECT_TRUE(sink_->calls[3].final);
  EXPECT_FALSE(sink_->calls[3].open);
}

TEST_F(LookTest, AFinalDecisionClosesTheRowAsKnownWithoutFiring) {
  Store(Rule(1, "person_known"));
  std::vector<TrackPath> reports;
  EngineConfig cfg = Config();
  cfg.on_track = [&](const TrackPath& p) { reports.push_back(p); };
  Start(std::move(cfg));
  Observe("track_started", 1, "person");  // before any sink: never decided
  engine_->SetLook(sink_);
  Observe("track_started", 2, "person");
  sink_->script = {{.person = "per_ann", .by = "handoff", .score = 0.12345, .confidence = 0.4f}};
  Observe("track_ended", 1);
  Observe("track_ended", 2, "", {At(5, 0.3f, 0.8f)});
  EXPECT_EQ(Row(1).kind, "person_any");
  store::Event row = Row(2);
  EXPECT_FALSE(row.open);
  EXPECT_EQ(row.kind, "person_known");
  EXPECT_DOUBLE_EQ(Identity(2)["look_score"].get<double>(), 0.123);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(reports[reports.size() - 2].ended);
  EXPECT_EQ(reports.back().person_id, "per_ann");
  EXPECT_THAT(Pushes(), IsEmpty());
  ASSERT_THAT(sink_->calls, SizeIs(1));
}

TEST_F(LookTest, UpdatesCarryTheirLooksAndTheEndItsGait) {
  Start();
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  // The sink reads the very values the pipeline made: no look's vector
  // is copied on its way, on any call.
  const std::vector<xcam::Sample> looks = Looks(0, 7);
  std::vector<const float*> made;
  for (const xcam::Sample& l : looks) made.push_back(l.deep.data());
  for (int64_t i = 0; i < 3; ++i) WithLooks("track_updated", 1, {looks.begin() + 2 * i, looks.begin() + 2 * i + 2});
  const std::vector<float> gait = {1.5f, 0.6f, 0.3f, 0.9f};
  WithLooks("track_ended", 1, {looks.back()}, gait);
  ASSERT_THAT(sink_->calls, SizeIs(4));
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink_->calls[i].at, Range(0, 2 * (i + 1))) << "call " << i;
    const std::vector<const float*> so_far(made.begin(), made.begin() + 2 * (i + 1));
    EXPECT_EQ(sink_->calls[i].deep, so_far) << "call " << i;
    EXPECT_FALSE(sink_->calls[i].final);
  }
  EXPECT_TRUE(sink_->calls[3].final);
  EXPECT_EQ(sink_->calls[3].at, Range(0, 7));
  EXPECT_EQ(sink_->calls[3].deep, made);
  EXPECT_EQ(sink_->calls[3].gait, gait);
}

TEST_F(LookTest, LooksAndGaitsTheStoreCannotHoldAreLeftOut) {
  Start();
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  std::vector<xcam::Sample> bad = Looks(1, 4);
  bad[0].deep.Edit()[3] = nan;
  bad[1].box_h = inf;
  bad[2].deep.resize(700);
  bad[3].facing.assign(300, 'f');
  WithLooks("track_updated", 1, bad);
  EXPECT_THAT(sink_->calls, IsEmpty()) << "an update whose looks were all refused brought nothing";
  bad.insert(bad.begin() + 2, Look(0));
  const std::vector<float> gait = {1.5f, 0.6f, 0.3f, 0.9f};
  WithLooks("track_updated", 1, bad, gait);
  ASSERT_THAT(sink_->calls, SizeIs(1));
  EXPECT_EQ(sink_->calls[0].at, std::vector<int64_t>{0});
  EXPECT_EQ(sink_->calls[0].gait, gait);
  // A gait of another length or with a NaN does not replace the last good one.
  WithLooks("track_updated", 1, Looks(1, 1), {1, 2, 3});
  WithLooks("track_updated", 1, Looks(2, 1), {1, 2, nan, 3});
  ASSERT_THAT(sink_->calls, SizeIs(3));
  EXPECT_EQ(sink_->calls[2].gait, gait);
}

TEST_F(LookTest, ALongTrackKeepsABoundedSpreadOfLooksWithTheNewest) {
  Start();
  engine_->SetLook(sink_);
  Observe("track_started", 1, "person");
  WithLooks("track_updated", 1, Looks(0, 10'000));
  ASSERT_THAT(sink_->calls, SizeIs(1));
  EXPECT_EQ(sink_->calls[0].at, Range(10'000 - Engine::kLookSamples, Engine::kLookSamples));
  for (int64_t i = 0; i < 100; ++i) WithLooks("track_updated", 1, Looks(20'000 + i, 1));
  const std::vector<int64_t>& at = sink_->calls.back().at;
  EXPECT_LE(at.size(), Engine::kLookSamples);
  EXPECT_GT(at.size(), Engine::kLookSamples / 2);
  EXPECT_EQ(at.front(), 10'000 - int64_t(Engine::kLookSamples)) << "the oldest look is kept";
  EXPECT_EQ(at.back(), 20'099) << "the newest look is kept";
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

}  // namespace
}  // namespace tavrel::analysis
