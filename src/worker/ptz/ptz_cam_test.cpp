#include "worker/ptz/ptz_cam.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "live/timer_queue.h"
#include "testkit/fake_motor.h"
#include "worker/hub/task_group.h"
#include "worker/ptz/ptz_testing.h"

namespace tavrel::worker {
namespace {

using base::Millis;

class PtzCamTest : public ::testing::Test {
 protected:
  PtzCamTest() { NewMotor(); }
  void NewMotor() {
    motor_ = std::make_unique<testkit::FakeMotor>();
    motor_->SetClock(&clock_);
  }
  ~PtzCamTest() override {
    timers_.reset();  // no timer starts a task after the group is joined
    tasks_.Stop();
    tasks_.Join();
  }

  void Make(PtzSaved saved = {}) {
    PtzHooks hooks;
    hooks.step = [this](std::stop_token stop, const std::string& d) { return motor_->Step(stop, {}, nullptr, d); };
    hooks.save = [this](const PtzSaved& s) {
      std::lock_guard lock(mu_);
      saves_.push_back(s);
    };
    hooks.pub = [this](const json::Json& s) {
      std::lock_guard lock(mu_);
      published_.push_back(s);
    };
    hooks.needs_home = [this] { return needs_home_.load(); };
    cam_ = PtzCam::New("cam1", std::move(saved), hooks,
                       {&watch_, timers_.get(), [this](auto fn) { tasks_.Start(std::move(fn)); }});
    t0_ = clock_.NowMs();
  }

  // The burst waits on the clock, waits in a hanging step, or is over.
  bool Quiet() { return tasks_.Running() == 0 || motor_->Hanging() > 0; }
  void RunFor(int64_t ms) { RunTo(clock_, watch_, clock_.NowMs() + ms, [this] { return Quiet(); }); }
  void Settle() { RunFor(0); }
  // Runs the clock on in 10 ms steps until done() holds: a timer fires on
  // its own thread and starts its task a moment later, so the clock may
  // stop while nothing runs yet and leave that task waiting on it.
  bool RunUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      if (done()) return true;
      RunFor(10);
      return done();
    });
  }

  std::vector<std::string> Directions() {
    std::vector<std::string> out;
    for (const auto& c : motor_->Calls()) out.push_back(c.direction);
    return out;
  }
  // Call starts relative to the first call.
  std::vector<int64_t> Starts() {
    std::vector<int64_t> out;
    for (const auto& c : motor_->Calls()) out.push_back(c.start_ms - t0_);
    return out;
  }
  std::vector<json::Json> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  PtzSaved LastSave() {
    std::lock_guard lock(mu_);
    return saves_.empty() ? PtzSaved{} : saves_.back();
  }
  // Learns the position with one step up, then makes it home.
  void HomeHere() {
    cam_->Step("up", 1);
    RunFor(1000);
    cam_->SetHome();
  }

  base::FakeClock clock_;
  SleepWatch watch_{clock_};
  TaskGroup tasks_;
  std::unique_ptr<live::TimerQueue> timers_ = std::make_unique<live::TimerQueue>(clock_);
  std::unique_ptr<testkit::FakeMotor> motor_;
  std::atomic<bool> needs_home_{false};
  std::mutex mu_;
  std::vector<PtzSaved> saves_;        // guarded by mu_
  std::vector<json::Json> published_;  // guarded by mu_
  std::shared_ptr<PtzCam> cam_;
  int64_t t0_ = 0;
};

TEST_F(PtzCamTest, StepRequestsMergeOrReplace) {
  struct Req {
    std::string direction;
    int64_t n;
  };
  struct Case {
    const char* name;
    std::vector<Req> requests;  // the first is sent at once, the others while it waits
    std::vector<std::string> sent;
    int merged, replaced;
  } cases[] = {
      {"One", {{"left", 1}}, {"left"}, 0, 0},
      {"ZeroIsOne", {{"left", 0}}, {"left"}, 0, 0},
      {"ClampedToTen", {{"up", 25}}, std::vector<std::string>(10, "up"), 0, 0},
      {"SameDirectionAdds", {{"left", 3}, {"left", 2}}, std::vector<std::string>(5, "left"), 1, 0},
      {"MergesStopAtTen", {{"left", 3}, {"left", 9}}, std::vector<std::string>(11, "left"), 1, 0},
      {"OtherDirectionReplaces", {{"left", 3}, {"right", 2}}, {"left", "right", "right"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewMotor();
    Make();
    cam_->Step(c.requests[0].direction, c.requests[0].n);
    Settle();
    for (size_t i = 1; i < c.requests.size(); ++i) cam_->Step(c.requests[i].direction, c.requests[i].n);
    RunFor(5000);
    EXPECT_EQ(Directions(), c.sent);
    const json::Json s = cam_->State();
    EXPECT_EQ(s["merged"], c.merged);
    EXPECT_EQ(s["replaced"], c.replaced);
    EXPECT_EQ(s["sent"], c.sent.size());
    EXPECT_FALSE(s["moving"].get<bool>());
  }
}

TEST_F(PtzCamTest, StepsAreSpacedFromTheEndOfTheLastCall) {
  motor_->SetLatency(Millis(30));
  Make();
  cam_->Step("down", 3);
  RunFor(2000);
  EXPECT_EQ(Starts(), (std::vector<int64_t>{0, 230, 460}));
}

TEST_F(PtzCamTest, MoveFollowsTheDominantAxis) {
  struct Case {
    double pan, tilt;
    std::string sent;  // empty: a stop
  } cases[] = {
      {0.5, 0.5, "right"}, {-0.5, 0.5, "left"}, {0.3, 0.6, "up"},   {0.3, -0.6, "down"},
      {0.05, -0.08, ""},   {0.1, 0, ""},        {0, -0.11, "down"}, {-1, 0.99, "left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pan << "," << c.tilt);
    NewMotor();
    Make();
    const json::Json s = cam_->Move(c.pan, c.tilt, 1);
    EXPECT_EQ(s["did"], "cam1");
    Settle();
    const auto calls = Directions();
    EXPECT_EQ(calls.empty() ? "" : calls[0], c.sent);
    RunFor(2000);
  }
}

TEST_F(PtzCamTest, ContinuousMovesSpaceTheirStepsBySpeedAndHoldOneSecond) {
  struct Case {
    std::optional<double> speed;  // none: the default 0.5
    std::vector<int64_t> starts;
  } cases[] = {
      // Gaps from the end of the previous call (30 ms each); the move ends
      // 1 s after the last Move.
      {1.0, {0, 280, 560, 840}},
      {std::nullopt, {0, 455, 910}},
      {0.0, {0, 630}},
      {7.0, {0, 280, 560, 840}},  // clamped to 1
  };
  for (const auto& c : cases) {
    NewMotor();
    motor_->SetLatency(Millis(30));
    Make();
    cam_->Move(-0.8, 0.2, c.speed.value_or(0.5));
    RunFor(3000);
    EXPECT_EQ(Starts(), c.starts) << c.speed.value_or(0.5);
  }
}

TEST_F(PtzCamTest, RepeatingMoveKeepsItGoing) {
  Make();
  cam_->Move(1, 0, 1);
  RunFor(900);
  cam_->Move(1, 0, 1);  // 1 s more from here
  RunFor(3000);
  // 0, 250, ..., 1750: the last one before 900 + 1000.
  EXPECT_EQ(Starts(), (std::vector<int64_t>{0, 250, 500, 750, 1000, 1250, 1500, 1750}));
  EXPECT_EQ(cam_->State()["replaced"], 0);
}

TEST_F(PtzCamTest, ALimitDropsStepsTowardItUntilAStepSucceeds) {
  motor_->SetLimits(-100, 2, -100, 100);
  Make();
  cam_->Step("left", 6);
  RunFor(5000);
  // Pan 1, 2, 2: the third step did not move the camera.
  EXPECT_EQ(Directions(), (std::vector<std::string>(3, "left")));
  EXPECT_EQ(cam_->State()["limit"], "left");
  cam_->Step("left", 1);
  cam_->Move(-1, 0, 1);
  RunFor(3000);
  EXPECT_EQ(motor_->CallCount(), 3) << "nothing more is sent toward the limit";
  cam_->Step("up", 1);
  RunFor(1000);
  EXPECT_EQ(cam_->State()["limit"], "");
  cam_->Step("left", 1);
  RunFor(1000);
  EXPECT_EQ(motor_->CallCount(), 5);
}

TEST_F(PtzCamTest, WithoutPositionsNoLimitIsSeen) {
  motor_->SetLimits(-100, 1, -100, 100);
  motor_->SetReportsPosition(false);
  Make();
  cam_->Step("left", 4);
  RunFor(5000);
  EXPECT_EQ(motor_->CallCount(), 4);
  EXPECT_EQ(cam_->State()["limit"], "");
  EXPECT_EQ(cam_->State()["steps_from_home"], json::Json::array({-4, 0}));
}

TEST_F(PtzCamTest, TravelsToTargets) {
  struct Case {
    const char* name;
    bool positions;             // the motor reports its position
    provider::Position target;  // used when positions are known
    PtzSteps steps;
    std::vector<std::string> sent;
  } cases[] = {
      // From home (0, 1) after the step up that learnt it.
      {"ByPosition", true, {-3, 4, true}, {0, 0}, {"right", "right", "up", "up"}},
      {"WithinTheSamePlace", true, {1.4, 2.5, true}, {0, 0}, {}},
      {"BySteps", false, {}, {2, -1}, {"right", "right", "down"}},
      {"UnknownTargetGoesBySteps", true, {50, 50, false}, {-1, 1}, {"left", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewMotor();
    motor_->SetReportsPosition(c.positions);
    Make();
    HomeHere();
    const int before = motor_->CallCount();
    const json::Json s = cam_->Goto(c.target, "preset", c.steps);
    EXPECT_EQ(s["going"], "preset");
    RunFor(10000);
    auto sent = Directions();
    sent.erase(sent.begin(), sent.begin() + before);
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(cam_->State().contains("going"));
  }
}

TEST_F(PtzCamTest, AStuckAxisGivesWayToTheOtherThenTheTargetIsDropped) {
  Make();
  HomeHere();  // at (0, 1)
  motor_->SetLimits(-100, 2, -100, 100);
  cam_->Goto({10, 5, true}, "preset", {0, 0});
  RunFor(10000);
  // Pan 1, 2, then three steps that stay at 2; tilt 2, 3, 4 (within 1.5 of 5).
  EXPECT_EQ(Directions(), (std::vector<std::string>{"up", "left", "left", "left", "left", "left", "up", "up", "up"}));
}

TEST_F(PtzCamTest, ATargetIsGivenUpAfter120Steps) {
  motor_->SetReportsPosition(false);
  Make();
  cam_->Step("left", 1);
  RunFor(1000);
  motor_->FailNext(1000);  // failed steps do not count toward home
  ASSERT_TRUE(cam_->GoHome("home"));
  RunFor(60'000);
  EXPECT_EQ(motor_->CallCount(), 1 + 120);
  const json::Json s = cam_->State();
  EXPECT_FALSE(s.contains("going"));
  EXPECT_EQ(s["steps_from_home"], json::Json::array({-1, 0}));
}

TEST_F(PtzCamTest, AHangingStepEndsAfterThreeSeconds) {
  motor_->SetHang(true);
  Make();
  cam_->Step("right", 2);
  Settle();
  ASSERT_EQ(motor_->Hanging(), 1);
  EXPECT_TRUE(cam_->State()["moving"].get<bool>());
  motor_->SetHang(false);
  clock_.Advance(Millis(2999));
  EXPECT_EQ(motor_->Hanging(), 1);
  clock_.Advance(Millis(1));
  ASSERT_TRUE(WaitUntil([&] { return motor_->Hanging() == 0; }));
  RunFor(1000);
  EXPECT_EQ(Starts(), (std::vector<int64_t>{0, 3200}));
  // The stopped step is spent and counted nowhere.
  EXPECT_EQ(cam_->State()["steps_from_home"], json::Json::array({1, 0}));
}

TEST_F(PtzCamTest, NoControlDropsEverythingQueued) {
  motor_->SetNoControl(true);
  Make();
  cam_->Step("up", 5);
  RunFor(5000);
  EXPECT_EQ(motor_->CallCount(), 1);
  EXPECT_EQ(cam_->State()["sent"], 1);
}

TEST_F(PtzCamTest, AFailedStepIsSpentAndPlanningGoesOn) {
  Make();
  motor_->FailNext(1);
  cam_->Step("up", 3);
  RunFor(5000);
  EXPECT_EQ(motor_->CallCount(), 3);
  EXPECT_EQ(cam_->State()["steps_from_home"], json::Json::array({0, 2}));
}

TEST_F(PtzCamTest, PublishesAtEachSendAndAtTheEnd) {
  Make();
  cam_->Step("left", 2);
  RunFor(5000);
  const auto states = Published();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[0]["moving"].get<bool>());
  EXPECT_EQ(states[0]["sent"], 1);
  EXPECT_EQ(states[1]["sent"], 2);
  EXPECT_FALSE(states[2]["moving"].get<bool>());
  EXPECT_EQ(states[2]["steps_from_home"], json::Json::array({-2, 0}));
  // The first step made the unknown position home.
  EXPECT_EQ(states[2]["home"], PositionJson({}));
  EXPECT_TRUE(states[2]["away"].get<bool>());
}

TEST_F(PtzCamTest, PausedWhileMovingForThreeSecondsAndWhileAway) {
  Make();
  EXPECT_FALSE(cam_->Paused(clock_.NowMs()));
  cam_->Step("left", 1);
  EXPECT_TRUE(cam_->Paused(clock_.NowMs()));
  RunFor(1000);
  cam_->Step("right", 1);  // back home by steps
  RunFor(1000);
  const int64_t last_end = motor_->Calls().back().end_ms;
  struct Case {
    int64_t after_ms;
    bool paused;
  } cases[] = {{0, true}, {2999, true}, {3000, false}, {60'000, false}};
  for (const auto& c : cases) EXPECT_EQ(cam_->Paused(last_end + c.after_ms), c.paused) << c.after_ms;
  EXPECT_EQ(cam_->State()["paused_analysis"], cam_->Paused(clock_.NowMs()));
  cam_->Step("left", 1);
  RunFor(1000);
  EXPECT_TRUE(cam_->Paused(clock_.NowMs() + 60'000)) << "away from home";
}

TEST_F(PtzCamTest, HomeBeforeAnyStepDoesNotExist) {
  Make();
  EXPECT_FALSE(cam_->GoHome("home"));
  EXPECT_TRUE(cam_->State()["home"].is_null());
}

TEST_F(PtzCamTest, AutomaticReturnArmsFiresAndRearms) {
  needs_home_ = true;
  Make();
  cam_->Step("left", 2);
  RunFor(1000);
  const int64_t user_ms = t0_;
  json::Json s = cam_->State();
  EXPECT_EQ(s["auto_return_s"], 120);
  EXPECT_EQ(s["return_at"], user_ms + 120'000);
  // A user command without a burst: the check finds it and re-arms.
  RunFor(60'000);
  cam_->Stop();
  const int64_t stop_ms = clock_.NowMs();
  RunTo(clock_, watch_, user_ms + 120'000, [this] { return Quiet(); });
  ASSERT_TRUE(WaitUntil([&] { return cam_->State().value("return_at", int64_t{0}) == stop_ms + 120'000; }))
      << cam_->State().dump() << " at " << clock_.NowMs() - t0_;
  EXPECT_EQ(motor_->CallCount(), 2);
  clock_.Advance(Millis(stop_ms + 120'000 - clock_.NowMs()));
  ASSERT_TRUE(RunUntil([&] { return motor_->CallCount() == 3; }));
  RunFor(5000);
  EXPECT_EQ(Directions(), (std::vector<std::string>{"left", "left", "right", "right"}));
  s = cam_->State();
  EXPECT_FALSE(s["away"].get<bool>());
  EXPECT_FALSE(s.contains("return_at"));
  // The return is no user command.
  EXPECT_EQ(Published().back()["steps_from_home"], json::Json::array({0, 0}));
}

TEST_F(PtzCamTest, NoReturnWithoutTheNeedOrWithDelayZero) {
  struct Case {
    bool needs;
    std::optional<int64_t> stored;
    int64_t full_delay;  // in the full state
    bool armed;
  } cases[] = {
      {false, std::nullopt, 0, false},
      {true, std::nullopt, 120, true},
      {true, 0, 0, false},
      {false, 30, 30, true},
  };
  for (const auto& c : cases) {
    needs_home_ = c.needs;
    PtzSaved saved;
    saved.auto_return_s = c.stored;
    Make(saved);
    cam_->Step("left", 1);
    RunFor(1000);
    const json::Json s = cam_->State();
    EXPECT_EQ(s["auto_return_s"], c.full_delay) << c.needs;
    EXPECT_EQ(s.contains("return_at"), c.armed) << c.needs;
    // The published state shows the default whenever nothing is stored.
    EXPECT_EQ(Published().back()["auto_return_s"], c.stored.value_or(120));
  }
}

TEST_F(PtzCamTest, SettingTheDelayArmsTheReturnFromTheLastUserCommand) {
  Make();
  cam_->Step("left", 1);
  RunFor(1000);
  EXPECT_FALSE(cam_->State().contains("return_at"));
  cam_->SetAutoReturn(10);
  EXPECT_EQ(cam_->State()["return_at"], t0_ + 10'000);
  EXPECT_EQ(LastSave().auto_return_s, 10);
  RunTo(clock_, watch_, t0_ + 10'000, [this] { return Quiet(); });
  ASSERT_TRUE(RunUntil([&] { return motor_->CallCount() == 2; }));
  RunFor(1000);
  EXPECT_EQ(Directions(), (std::vector<std::string>{"left", "right"}));
}

TEST_F(PtzCamTest, ATimerOutlivingItsRecordDoesNothing) {
  needs_home_ = true;
  Make();
  cam_->Step("left", 1);
  RunFor(1000);
  ASSERT_TRUE(cam_->State().contains("return_at"));
  cam_.reset();
  clock_.Advance(Millis(200'000));
  EXPECT_TRUE(WaitUntil([&] { return Quiet(); }));
  EXPECT_EQ(motor_->CallCount(), 1);
}

TEST_F(PtzCamTest, StepsFromHomeOutliveARestart) {
  motor_->SetReportsPosition(false);
  Make();
  HomeHere();
  cam_->Step("left", 3);
  RunFor(5000);
  const PtzSaved stored = LastSave();
  EXPECT_EQ(stored.steps_from_home, (PtzSteps{-3, 0}));
  // A new record from what was stored: the position is unknown, the steps
  // say the camera is turned.
  needs_home_ = true;
  Make(stored);
  EXPECT_TRUE(cam_->Away());
  EXPECT_TRUE(cam_->Paused(clock_.NowMs() + 60'000));
  cam_->ArmReturn();
  EXPECT_EQ(cam_->State()["return_at"], clock_.NowMs() + 120'000);
  ASSERT_TRUE(cam_->GoHome("home"));
  RunFor(5000);
  EXPECT_EQ(Directions(), (std::vector<std::string>{"up", "left", "left", "left", "right", "right", "right"}));
  EXPECT_FALSE(cam_->Away());
  EXPECT_EQ(LastSave().steps_from_home, (PtzSteps{0, 0}));
}

TEST_F(PtzCamTest, PresetsAreReplacedWhole) {
  PtzSaved saved;
  saved.presets = {{"door", "Door", {5, 5, true}, {2, 2}}, {"gone", "Gone", {1, 1, true}, {1, 1}}};
  Make(saved);
  cam_->Step("up", 1);  // at (0, 1), one step up from home
  RunFor(1000);
  const auto list = cam_->PutPresets({{"door", "Front door", false}, {"", "New", false}, {"door", "Here", true},
                                      {"mine", "Mine", false}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "door");
  EXPECT_EQ(list[0].name, "Front door");
  EXPECT_EQ(list[0].steps, (PtzSteps{2, 2}));
  EXPECT_TRUE(base::IsId(list[1].id, "pp_", 12)) << list[1].id;
  EXPECT_EQ(list[1].steps, (PtzSteps{0, 1}));
  EXPECT_EQ(list[2].id, "door");
  EXPECT_EQ(list[2].at.tilt, 1);
  EXPECT_EQ(list[3].id, "mine");
  EXPECT_EQ(LastSave().presets.size(), 4u);
  EXPECT_EQ(cam_->Preset("door")->name, "Here") << "the last of an id";
  EXPECT_FALSE(cam_->Preset("gone"));
}

}  // namespace
}  // namespace tavrel::worker
