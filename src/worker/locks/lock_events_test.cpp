#include "worker/locks/lock_events.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "actions/executor.h"
#include "testkit/log_capture.h"
#include "worker/events/event_picture.h"
#include "worker/locks/lock_events_testing.h"
#include "worker/locks/lock_neighbours.h"

namespace tavrel::worker {
namespace {

using Strings = std::vector<std::string>;

rules::Action Act(const std::string& kind) {
  rules::Action a;
  a.kind = kind;
  if (kind == "speaker") a.tone = "chime";
  return a;
}

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class LockEventsTest : public testing::LockEventsKit, public ::testing::Test {
 protected:
  LockEventsTest() {
    hooks.speaker = [this](const actions::Run& run, const rules::Action&, const std::string&) {
      std::lock_guard lk(mu_);
      sounds_.push_back(run.source + " " + run.rule_id);
      rules::Result ok;
      ok.ok = true;
      return ok;
    };
  }
  Strings Sounds() {
    std::lock_guard lk(mu_);
    return sounds_;
  }
  std::string Rule(const std::string& kind, const std::string& lock_id, const std::string& actions) {
    return PutRule(R"({"enabled":true,"trigger":{"kind":")" + kind + R"(")" +
                   (lock_id.empty() ? "" : R"(,"lock_ids":[")" + lock_id + R"("])") + R"(},"cameras":["cam1"],)" +
                   R"("cooldown_seconds":0,"actions":)" + actions + "}");
  }
  std::mutex mu_;
  Strings sounds_;  // guarded by mu_
};

TEST_F(LockEventsTest, AnEventOpensItsIncidentRunsOwnActionsAndDueRulesAndPushes) {
  const std::string bike = PutLock("bike", {Act("notify"), Act("speaker")});
  const std::string rule = Rule("lock_touched", bike, R"([{"kind":"notify"},{"kind":"speaker","tone":"chime"}])");
  const auto touched = Event(bike, "lock_touched", 0, kAnn);
  Report(touched);

  const auto inc = store::OpenLockIncident(*store, bike);
  EXPECT_EQ(inc.severity, 2);
  EXPECT_EQ(store::EventIncident(*store, touched.event_id), inc.id);
  auto pushes = recorder->Pushes();
  ASSERT_EQ(pushes.size(), 2u);  // the lock's own and the rule's
  for (const auto& p : pushes) {
    EXPECT_EQ(p.category, "lock_alert");
    EXPECT_EQ(p.kind, "lock");
    EXPECT_EQ(p.lock_id, bike);
    EXPECT_EQ(p.event_id, touched.event_id);
    EXPECT_EQ(p.loc_key, "event.object_touched");
    EXPECT_EQ(p.loc_args, (Strings{"bike", "Porch"}));
    EXPECT_EQ(p.level, "time_sensitive");
    EXPECT_EQ(p.title_loc_key, "lock.push.touched_by");
    EXPECT_EQ(p.title_loc_args, (Strings{"bike", "Ann"}));
    EXPECT_EQ(p.thread_id, "lock:" + bike);
    EXPECT_EQ(p.collapse_id, inc.id);
  }
  EXPECT_EQ(Sounds(), (Strings{"lock " + bike, "rule " + rule}));
  EXPECT_EQ(store::Rules(*store).at(0).last_fired_ms, touched.at_ms);

  // A second touch of the open incident pushes nothing and runs no own
  // action, but the due rule's sound plays again.
  clock.Advance(std::chrono::seconds(5));
  Report(Event(bike, "lock_touched"));
  EXPECT_EQ(recorder->Pushes().size(), 2u);
  EXPECT_EQ(Sounds(), (Strings{"lock " + bike, "rule " + rule, "rule " + rule}));

  // A graver one pushes again under the same incident, and needs an
  // acknowledgement.
  clock.Advance(std::chrono::seconds(5));
  const auto moved = Event(bike, "lock_moved", 0.44f);
  Report(moved);
  pushes = recorder->Pushes();
  ASSERT_EQ(pushes.size(), 3u);  // the own actions; the rule wants lock_touched
  EXPECT_EQ(pushes[2].title_loc_key, "lock.push.moved_cm");
  EXPECT_EQ(pushes[2].title_loc_args, (Strings{"bike", "40"}));
  EXPECT_EQ(pushes[2].collapse_id, inc.id);
  EXPECT_EQ(store::OpenLockIncident(*store, bike).severity, 3);
  EXPECT_TRUE(X().Alerted(moved.event_id));
}

TEST_F(LockEventsTest, ARuleLeftWithoutActionsRecordsNoFiring) {
  const std::string bike = PutLock("bike");
  Rule("lock_touched", bike, R"([{"kind":"notify"}])");
  Report(Event(bike, "lock_touched"));
  const int64_t first = store::Rules(*store).at(0).last_fired_ms;
  EXPECT_GT(first, 0);
  clock.Advance(std::chrono::seconds(3));
  Report(Event(bike, "lock_touched"));
  EXPECT_EQ(store::Rules(*store).at(0).last_fired_ms, first);
  EXPECT_EQ(recorder->Pushes().size(), 1u);
}

TEST_F(LockEventsTest, WithoutAnIncidentOwnActionsFallBackOnCooldownAndRank) {
  const std::string bike = PutLock("bike", {Act("speaker")}, 120);
  Rule("lock_touched", bike, R"([{"kind":"notify"}])");
  store->Run([](store::Db& db) {
    db.Run("CREATE TEMP TRIGGER refuse_incidents BEFORE INSERT ON incidents BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  testkit::LogCapture logs;
  struct Step {
    const char* kind;
    int seconds_after;
    size_t sounds;  // own actions run so far
  };
  const Step steps[] = {
      {"lock_touched", 0, 1}, {"lock_touched", 10, 1}, {"lock_moved", 10, 2}, {"lock_removed", 10, 2}};
  for (const auto& s : steps) {
    clock.Advance(std::chrono::seconds(s.seconds_after));
    Report(Event(bike, s.kind));
    EXPECT_EQ(Sounds().size(), s.sounds) << s.kind;
  }
  // Every matching rule still pushes: both touches.
  EXPECT_EQ(recorder->Pushes().size(), 2u);
  EXPECT_FALSE(logs.With({"lock incident not stored"}).empty());
}

TEST_F(LockEventsTest, ReportsOfUnknownDeletedDisarmedOrForeignLocksAlertNothing) {
  const std::string bike = PutLock("bike", {Act("notify")});
  const std::string off = PutLock("off", {Act("notify")});
  store::PutLocks(*store, {[&] {
    auto row = store::GetLock(*store, off);
    row.armed = false;
    return row;
  }()});
  const std::string gone = PutLock("gone", {Act("notify")});
  store::DeleteLock(*store, gone, clock.NowMs());
  Rule("lock_moved", "", R"([{"kind":"notify"}])");
  testkit::LogCapture logs;
  for (const auto& u : {Event("lock_00000000000000ff", "lock_moved"), Event(off, "lock_moved"),
                        Event(gone, "lock_moved"), Event(bike, "lock_moved", 0, "", "cam2")}) {
    Report(u);
  }
  EXPECT_TRUE(recorder->Pushes().empty());
  EXPECT_TRUE(store::OpenLockIncidents(*store).empty());
  EXPECT_EQ(logs.With({"lock event of a deleted or disarmed lock: not alerted"}).size(), 4u);

  // A distance that is not a number still pushes, without one.
  Report(Event(bike, "lock_moved", std::numeric_limits<float>::quiet_NaN()));
  ASSERT_EQ(recorder->Pushes().size(), 2u);
  EXPECT_EQ(recorder->Pushes()[0].title_loc_key, "lock.push.moved");
}

TEST_F(LockEventsTest, ANameReachesThePushOnlyWhenEveryViewerHoldsNames) {
  const std::string bike = PutLock("bike", {Act("notify")});
  struct Case {
    Strings perms;  // of a viewer of cam1; empty: no viewer
    const char* title;
  };
  const Case cases[] = {{{}, "lock.push.approaching_by"},
                        {{"live", "names", "notify"}, "lock.push.approaching_by"},
                        {{"live", "notify"}, "lock.push.approaching"},
                        {{"live"}, "lock.push.approaching_by"}};  // gets no push
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "g" + std::to_string(++n);
    if (!c.perms.empty()) Viewer("acct_" + id, {"cam1"}, c.perms, id);
    clock.Advance(std::chrono::minutes(5));
    locks_->LockIncidentTick(clock.NowMs());  // the last incident resolves
    Report(Event(bike, "lock_approaching", 0, kAnn));
    const auto pushes = recorder->Pushes();
    ASSERT_EQ(pushes.size(), static_cast<size_t>(n));
    EXPECT_EQ(pushes.back().title_loc_key, c.title) << n;
    store::ClearGrants(*store);
  }
}

TEST_F(LockEventsTest, PeopleAndStateReportsAreKeptOnTheEnginesTask) {
  const std::string bike = PutLock("bike");
  analysis::LockUpdate people;
  people.did = "cam1";
  people.people = {lock::PersonNear{.lock_id = bike, .track_id = 3, .state = "near"}};
  E().OnLock(people);
  EXPECT_TRUE(locks_->PersonNearLock("cam1", bike));
  people.people.clear();  // an empty list forgets the camera's people
  E().OnLock(people);
  EXPECT_FALSE(locks_->PersonNearLock("cam1", bike));

  E().OnLock({.did = "cam1", .lock_id = bike, .state = "moved", .at_ms = 1'700'000'123'456});
  const auto row = store::GetLock(*store, bike);
  EXPECT_EQ(row.state, "moved");
  EXPECT_EQ(row.state_since, 1'700'000'123'456);
  EXPECT_EQ(E().Runs(), 0);
  // A state the store refuses is logged; nothing else changes.
  store->Run([](store::Db& db) {
    db.Run("CREATE TEMP TRIGGER refuse_locks BEFORE UPDATE ON locks BEGIN SELECT RAISE(ABORT, 'no'); END");
  });
  testkit::LogCapture logs;
  E().OnLock({.did = "cam1", .lock_id = bike, .state = "removed", .at_ms = 1'700'000'200'000});
  EXPECT_EQ(logs.With({"lock state not stored"}).size(), 1u);
  EXPECT_EQ(store::GetLock(*store, bike).state, "moved");
}

TEST_F(LockEventsTest, CameraOfflineFromTheWatcherRunsItsRules) {
  int64_t runs_inside = -1;
  options.camera_name = [&](const std::string&) {
    runs_inside = E().Runs();
    return std::string("Porch");
  };
  E();
  Rule("camera_offline", "", R"([{"kind":"notify"}])");
  auto rest = std::make_shared<StandInNeighbours>();
  LockNeighbours nb(*locks_, &E(), rest);
  store::PutEvent(
      *store,
      store::Event{.id = "evt_00000000000000c1", .kind = "camera_offline", .did = "cam1", .start_ms = clock.NowMs()});
  nb.LockEvent("cam1", "camera_offline", "evt_00000000000000c1", clock.NowMs());
  const auto pushes = recorder->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].category, "camera_offline");
  EXPECT_EQ(pushes[0].kind, "camera_offline");
  EXPECT_EQ(pushes[0].loc_key, "camera.offline");
  EXPECT_EQ(pushes[0].loc_args, Strings{"Porch"});
  EXPECT_TRUE(pushes[0].title_loc_key.empty());
  EXPECT_EQ(runs_inside, 1);  // counted while it runs
  EXPECT_EQ(E().Runs(), 0);
}

TEST_F(LockEventsTest, ATestRunUsesTheTestEventAndLockName) {
  std::vector<rules::Result> recorded;
  hooks.record = [&](const actions::Run&, const rules::Action&, const rules::Result& r) { recorded.push_back(r); };
  rules::Rule rule = rules::Unmarshal(
      R"({"enabled":true,"trigger":{"kind":"lock_touched","lock_ids":["lock_00000000000000a1"]},"cameras":["cam1"],)"
      R"("actions":[{"kind":"notify","snapshot":true}]})");
  const auto results = E().TestLockRule(base::Deadline(), rule);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  const auto pushes = recorder->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].event_id, "evt_test");
  EXPECT_EQ(pushes[0].lock_id, "lock_00000000000000a1");
  EXPECT_EQ(pushes[0].loc_args, (Strings{"Test", "Porch"}));
  EXPECT_EQ(pushes[0].title_loc_args, Strings{"Test"});
  EXPECT_TRUE(recorded.empty());
  EXPECT_FALSE(E().LockRun("rule", "evt_test", std::nullopt, rule, {}).picture);
  // A real event's run reads the event's snapshot; this one has none.
  const auto real = Event("lock_00000000000000a1", "lock_touched");
  const auto run = E().LockRun("rule", real.event_id, std::nullopt, rule, {});
  ASSERT_TRUE(run.picture);
  try {
    run.picture(base::Deadline());
    ADD_FAILURE() << "a picture without a snapshot";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrNoPictureFile)) << e.what();
  }
}

TEST_F(LockEventsTest, EventsWhileTheCameraTurnsAreDropped) {
  options.ptz_paused = [](const std::string& did) { return did == "cam1"; };
  const std::string bike = PutLock("bike", {Act("notify")});
  testkit::LogCapture logs;
  E().OnLock(Event(bike, "lock_moved"));
  EXPECT_EQ(E().Runs(), 0);
  EXPECT_EQ(logs.With({"lock event while the camera turns: not alerted", "did=cam1"}).size(), 1u);
  EXPECT_TRUE(recorder->Pushes().empty());
}

// A burst of 1,000 events: the lanes take what their queues hold, the rest
// are dropped and counted, no thread is started per event, and one lock's
// events are handled in the order they came.
TEST_F(LockEventsTest, ABurstHoldsBoundedThreadsAndKeepsALocksOrder) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::mutex seen_mu;
  Strings seen;  // guarded by seen_mu
  options.runners = 2;
  options.depth = 8;
  options.camera_name = [&](const std::string&) {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    return std::string("Porch");
  };
  options.person_name = [&](const std::string& id) {
    std::lock_guard lk(seen_mu);
    seen.push_back(id);
    return std::string();
  };
  E();
  const size_t threads = Threads();
  testkit::LogCapture logs;
  for (int i = 0; i < 1000; ++i) {
    analysis::LockUpdate u;
    u.did = "cam1";
    u.lock_id = "lock_00000000000000a1";
    u.event = "lock_touched";
    u.event_id = "evt_" + std::to_string(i);
    u.person_id = std::to_string(1000 + i);
    u.at_ms = clock.NowMs();
    E().OnLock(u);
  }
  // One busy lock, one runner.
  EXPECT_EQ(Threads(), threads + 1);
  // One lane holds this lock: at most its queue and the one being handled.
  EXPECT_LE(E().Runs(), 9);
  EXPECT_GE(E().Dropped(), 991);
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(testkit::Eventually([&] { return E().Runs() == 0; }));
  std::lock_guard lk(seen_mu);
  EXPECT_EQ(static_cast<int64_t>(seen.size()), 1000 - E().Dropped());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Every drop is logged in a count.
  int64_t logged = 0;
  for (const auto& line : logs.With({"lock events dropped: queue full"})) {
    logged += std::stoll(line.substr(line.find("count=") + 6));
  }
  EXPECT_EQ(logged, E().Dropped());
}

// A hub spends most of its life without lock events: the runners come
// with the first busy locks.
TEST_F(LockEventsTest, AServiceWithoutEventsHoldsNoRunner) {
  const size_t threads = Threads();
  E();
  EXPECT_EQ(Threads(), threads);
}

TEST_F(LockEventsTest, CloseDropsWhatIsQueuedAndJoinsTheLanes) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> handled{0};
  options.runners = 1;
  options.camera_name = [&](const std::string&) {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
    ++handled;
    return std::string();
  };
  E();
  for (int i = 0; i < 5; ++i) E().OnLock(Event("lock_00000000000000a1", "lock_touched"));
  ASSERT_TRUE(testkit::Eventually([&] { return E().Runs() == 5; }));
  std::thread closer([&] { E().Close(); });
  {
    std::lock_guard lk(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  closer.join();
  EXPECT_EQ(E().Runs(), 0);
  EXPECT_EQ(handled.load() + E().Dropped(), 5);
  const int after = handled.load();
  E().OnLock(Event("lock_00000000000000a1", "lock_touched"));
  E().LockEvent(Event("lock_00000000000000a1", "lock_touched"));
  EXPECT_EQ(handled.load(), after);
  EXPECT_EQ(E().Runs(), 0);
}

// A gate the "slow action" of the locks waits at (their camera's name is
// read first thing), with the events that reached the hooks, by person id.
class LockQueuesTest : public LockEventsTest {
 protected:
  void SetUp() override {
    LockEventsTest::SetUp();
    options.camera_name = [this](const std::string& did) {
      std::unique_lock lk(gate_mu_);
      ++waiting_;
      peak_ = std::max(peak_, waiting_);
      gate_cv_.wait(lk, [&] { return open_ || !slow_.count(did); });
      --waiting_;
      return std::string();
    };
    options.person_name = [this](const std::string& id) {
      std::lock_guard lk(gate_mu_);
      seen_.push_back(id);
      return std::string();
    };
  }
  void TearDown() override {
    Open();
    // The runners stop here, while the hooks' state is still alive.
    E().Close();
    LockEventsTest::TearDown();
  }
  void Open() {
    std::lock_guard lk(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }
  void Report(const std::string& lock_id, const std::string& did, const std::string& kind, const std::string& who) {
    analysis::LockUpdate u;
    u.did = did;
    u.lock_id = lock_id;
    u.event = kind;
    u.event_id = "evt_" + who;
    u.person_id = who;
    u.at_ms = clock.NowMs();
    E().OnLock(u);
  }
  bool Seen(const std::string& who) {
    std::lock_guard lk(gate_mu_);
    return std::find(seen_.begin(), seen_.end(), who) != seen_.end();
  }
  int Waiting() {
    std::lock_guard lk(gate_mu_);
    return waiting_;
  }
  // A lock id other than a that hashes as a does (so it would share a's
  // queue were locks spread over four by their hash).
  static std::string SameHash(const std::string& a) {
    for (int n = 0;; ++n) {
      std::string b = fmt::format("lock_{:016x}", n);
      if (b != a && std::hash<std::string>{}(b) % 4 == std::hash<std::string>{}(a) % 4) return b;
    }
  }

  static constexpr char kSlowLock[] = "lock_00000000000000a1";
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  std::set<std::string> slow_ = {"camA"};  // cameras whose events wait at the gate
  int waiting_ = 0, peak_ = 0;
  Strings seen_;
};

TEST_F(LockQueuesTest, ALockWhoseActionTakesLongNeverDelaysAnother) {
  Report(kSlowLock, "camA", "lock_touched", "a000");
  ASSERT_TRUE(testkit::Eventually([&] { return Waiting() == 1; }));
  Report(SameHash(kSlowLock), "camB", "lock_removed", "b000");
  EXPECT_TRUE(testkit::Eventually([&] { return Seen("b000"); })) << "waited for the other lock";
  EXPECT_FALSE(Seen("a000"));
}

TEST_F(LockQueuesTest, AFullLockDropsItsOwnLowestRankedEventsNeverAnothersNorARemoval) {
  Report(kSlowLock, "camA", "lock_touched", "a000");
  ASSERT_TRUE(testkit::Eventually([&] { return Waiting() == 1; }));
  // 70 more behind it, 64 of which fit: the six dropped are approaches.
  for (int i = 1; i <= 70; ++i) {
    const char* kind = i == 40 ? "lock_removed" : (i % 2 == 1 ? "lock_approaching" : "lock_touched");
    Report(kSlowLock, "camA", kind, fmt::format("a{:03d}", i));
  }
  Report(SameHash(kSlowLock), "camB", "lock_removed", "b000");
  EXPECT_TRUE(testkit::Eventually([&] { return Seen("b000"); }));
  Open();
  ASSERT_TRUE(testkit::Eventually([&] { return E().Runs() == 0; }));
  EXPECT_EQ(E().Dropped(), 6);
  std::lock_guard lk(gate_mu_);
  Strings of_a;
  for (const auto& who : seen_) {
    if (who.starts_with("a")) of_a.push_back(who);
  }
  EXPECT_EQ(of_a.size(), 65u);
  EXPECT_TRUE(std::is_sorted(of_a.begin(), of_a.end())) << "one lock's order";
  for (int i = 2; i <= 70; i += 2)
    EXPECT_NE(std::find(of_a.begin(), of_a.end(), fmt::format("a{:03d}", i)), of_a.end()) << i;
  EXPECT_NE(std::find(of_a.begin(), of_a.end(), "a040"), of_a.end()) << "the removal";
}

TEST_F(LockQueuesTest, SixtyFourSlowLocksLoseNothingAndShareBoundedRunners) {
  slow_.clear();
  for (int l = 0; l < 64; ++l) slow_.insert(fmt::format("cam{}", l));
  E();
  const size_t threads = Threads();
  for (int e = 0; e < 40; ++e) {
    for (int l = 0; l < 64; ++l) {
      Report(fmt::format("lock_{:016x}", l), fmt::format("cam{}", l), "lock_touched",
             fmt::format("{:02d}/{:03d}", l, e));
    }
  }
  ASSERT_TRUE(testkit::Eventually([&] { return Waiting() == int(kLockEventRunners); }));
  EXPECT_EQ(Threads(), threads + kLockEventRunners);
  Open();
  ASSERT_TRUE(testkit::Eventually([&] { return E().Runs() == 0; }));
  EXPECT_EQ(E().Dropped(), 0);
  std::lock_guard lk(gate_mu_);
  EXPECT_EQ(seen_.size(), 64u * 40u);
  EXPECT_LE(peak_, int(kLockEventRunners));
  std::map<std::string, Strings> by_lock;
  for (const auto& who : seen_) by_lock[who.substr(0, 2)].push_back(who);
  for (const auto& [lock, events] : by_lock) {
    EXPECT_EQ(events.size(), 40u) << lock;
    EXPECT_TRUE(std::is_sorted(events.begin(), events.end())) << lock;
  }
}

}  // namespace
}  // namespace tavrel::worker
