#include "worker/ptz/ptz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/ids.h"
#include "store/locks.h"
#include "testkit/fake_motor.h"
#include "testkit/log_capture.h"
#include "worker/hub/neighbours.h"
#include "worker/hub/service_testing.h"
#include "worker/ptz/ptz_cameras.h"
#include "worker/ptz/ptz_saved.h"
#include "worker/ptz/ptz_testing.h"

namespace tavrel::worker {
namespace {

// Records what motor control asks of object locks.
class LockRecorder final : public StandInNeighbours {
 public:
  void RenewLockReference(const store::StoredLock& lock) override {
    std::lock_guard l(mu);
    renewed.push_back(lock.id);
    if (lock.id == "lk_bad") throw Error("lock definition is damaged");
  }
  void PushLocks(const std::string& did) override {
    std::lock_guard l(mu);
    pushed.push_back(did);
  }
  std::mutex mu;
  std::vector<std::string> renewed, pushed;
};

// The cameras' side as motor control sees it: whether a camera turns, and
// its steps through the simulated motor while its connection is up.
class FakeCameras final : public PtzCameras {
 public:
  bool Turns(const store::Camera&) override { return turns; }
  provider::StepResult Step(std::stop_token stop, const std::string& did, const std::string& direction) override {
    if (!connected) throw Error("the camera connection is not up");
    provider::Camera camera;
    camera.did = did;
    return motor.Step(std::move(stop), camera, producer, direction);
  }
  testkit::FakeMotor motor;
  std::atomic<bool> turns{true};
  std::atomic<bool> connected{false};
  std::shared_ptr<live::Producer> producer = VideoProducer();
};

// The PTZ service alone on the service kit: no hub, no providers, no
// streams; the cameras are FakeCameras and the object locks a recorder.
class PtzApiTest : public ServiceKit {
 public:
  void SetUp() override {
    cams_.motor.SetClock(&clock_);
    ptz_ = std::make_unique<Ptz>(PtzOptions{&Store(), &cams_, &clock_, &tasks_,
                                            [](const std::string&, const json::Json&) {},
                                            [this]() -> Neighbours& { return *locks_; },
                                            [this](const std::string& did) { return zoned_.contains(did); }});
    RouteBindings b;
    ptz_->BindRoutes(b);
    mux_ = GatedMux(b);
    PutMiCamera("101", "192.168.1.5", true);
  }
  void TearDown() override {
    ptz_->Close();
    tasks_.Stop();
    tasks_.Join();
  }

  // The camera's connection is up.
  void Connect() { cams_.connected = true; }

  FakeCameras cams_;
  std::shared_ptr<LockRecorder> locks_ = std::make_shared<LockRecorder>();
  std::unique_ptr<Ptz> ptz_;
  std::set<std::string> zoned_;  // cameras a loaded restricted zone binds
};

TEST_F(PtzApiTest, BadBodiesAreRefusedBeforeTheCameraIsLookedUp) {
  const std::string step = "direction left|right|up|down, steps 1…10";
  const std::string move = "pan, tilt, zoom -1…1, speed 0…1";
  const std::string delay = "auto_return_s 0…3600 (0: never)";
  const std::string name = "each preset needs a name (1–40 characters)";
  json::Json seventeen = json::Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"name", "p"}});
  struct Case {
    std::string method, path, body, message;
    std::optional<size_t> index = std::nullopt;
  } cases[] = {
      {"POST", "step", R"({"direction":"left","steps":-1})", step},
      {"POST", "step", R"({"direction":"left","steps":11})", step},
      {"POST", "step", R"({"direction":"LEFT"})", step},
      {"POST", "step", R"({"steps":2})", step},
      {"POST", "move", R"({"pan":1.01})", move},
      {"POST", "move", R"({"tilt":-1.5})", move},
      {"POST", "move", R"({"zoom":2})", move},
      {"POST", "move", R"({"pan":0.5,"speed":2})", move},
      {"POST", "move", R"({"pan":0.5,"speed":-0.1})", move},
      {"PUT", "", R"({"auto_return_s":-1})", delay},
      {"PUT", "", R"({"auto_return_s":3601})", delay},
      {"PUT", "", R"({"auto_return_s":null})", delay},
      {"PUT", "", R"({})", delay},
      {"PUT", "presets", json::Json{{"items", seventeen}}.dump(), "at most 16 presets"},
      {"PUT", "presets", R"({"items":[{"name":"ok"},{"name":"  "}]})", name, 1},
      {"PUT", "presets", R"({"items":[{"name":")" + std::string(41, 'n') + R"("}]})", name, 0},
      {"PUT", "presets", R"({"items":[{"id":"a/b","name":"Door"}]})", name, 0},
      {"PUT", "presets", R"({"items":[{"id":"","name":"Door"}]})", name, 0},
      {"PUT", "presets", R"({"items":[{"id":")" + std::string(33, 'a') + R"(","name":"Door"}]})", name, 0},
      // Wrong types and unknown members get the decoder's refusal.
      {"POST", "step", R"({"direction":"left","steps":1.5})", ""},
      {"POST", "stop", R"({"now":true})", ""},
      {"PUT", "", R"({"auto_return_s":"10"})", ""},
  };
  for (const std::string did : {"999", "101"}) {
    for (const auto& c : cases) {
      const std::string target = "/v1/cameras/" + did + "/ptz" + (c.path.empty() ? "" : "/" + c.path);
      const auto r = Call(c.method, target, c.body);
      EXPECT_EQ(r.status, 422) << c.body << " " << r.text;
      if (!c.message.empty()) {
        EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
      }
      EXPECT_EQ(r.body["error"].contains("index"), c.index.has_value()) << c.body;
      if (c.index) {
        EXPECT_EQ(r.body["error"]["index"], *c.index) << c.body;
      }
    }
  }
  EXPECT_EQ(cams_.motor.CallCount(), 0);
}

TEST_F(PtzApiTest, TheCameraMustExistAndTurn) {
  struct Case {
    std::string did;
    int status;
    std::string code;
  } cases[] = {
      {"999", 404, "not_found"},
      {"bad%20id", 404, "not_found"},
      {"101", 200, ""},
      {"mihome:101", 200, ""},
  };
  for (const auto& c : cases) {
    const auto r = Call("GET", "/v1/cameras/" + c.did + "/ptz");
    EXPECT_EQ(r.status, c.status) << c.did << " " << r.text;
    if (!c.code.empty()) {
      EXPECT_EQ(r.body["error"]["code"], c.code);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body["did"], "101");
    }
  }
  cams_.turns = false;
  const auto r = Call("POST", "/v1/cameras/101/ptz/step", R"({"direction":"up"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["code"], "unsupported");
  EXPECT_EQ(r.body["error"]["message"], "this camera does not turn");
}

TEST_F(PtzApiTest, StepsTravelOverTheLiveConnection) {
  Connect();
  auto r = Call("POST", "/v1/cameras/101/ptz/home", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "no_home");
  r = Call("POST", "/v1/cameras/101/ptz/step", R"({"direction":"left"})");
  ASSERT_EQ(r.status, 202) << r.text;
  EXPECT_TRUE(r.body["moving"].get<bool>());
  ASSERT_TRUE(WaitUntil([&] {
    return cams_.motor.CallCount() == 1 && !ptz_->CamOf("101")->State()["moving"].get<bool>();
  })) << cams_.motor.CallCount()
      << ptz_->CamOf("101")->State().dump();
  EXPECT_EQ(cams_.motor.Calls()[0].direction, "left");
  // The steps from home are stored at the end of the burst.
  const PtzSaved stored = DecodePtzSaved(json::Parse(Store().Meta("ptz:101")));
  EXPECT_EQ(stored.steps_from_home, (PtzSteps{-1, 0}));
  ASSERT_TRUE(stored.home);
  r = Call("POST", "/v1/cameras/101/ptz/home", "{}");
  EXPECT_EQ(r.status, 202) << r.text;
  EXPECT_EQ(r.body["going"], "home");
  // The next step waits 200 ms after the last call's end on the clock.
  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(base::Millis(10));
    return cams_.motor.CallCount() == 2;
  }));
  EXPECT_EQ(cams_.motor.Calls()[1].direction, "right");
  r = Call("POST", "/v1/cameras/101/ptz/stop", "");
  EXPECT_EQ(r.status, 200) << r.text;
}

TEST_F(PtzApiTest, AStepWithoutAConnectionIsSpent) {
  const auto r = Call("POST", "/v1/cameras/101/ptz/step", R"({"direction":"up","steps":0})");
  ASSERT_EQ(r.status, 202) << r.text;
  ASSERT_TRUE(WaitUntil([&] { return !ptz_->CamOf("101")->State()["moving"].get<bool>(); }));
  EXPECT_EQ(cams_.motor.CallCount(), 0);
  const json::Json s = Call("GET", "/v1/cameras/101/ptz").body;
  EXPECT_EQ(s["sent"], 1);
  EXPECT_EQ(s["steps_from_home"], json::Json::array({0, 0}));
}

TEST_F(PtzApiTest, RestrictedZonesAndArmedLocksKeepTheReturn) {
  auto full = [&] { return Call("GET", "/v1/cameras/101/ptz").body; };
  EXPECT_EQ(full()["needs_home"], false);
  EXPECT_EQ(full()["auto_return_s"], 0);

  store::PutLocks(Store(), {{.id = "lk_1", .did = "101", .definition = "{}", .armed = true}});
  EXPECT_EQ(full()["needs_home"], true);
  EXPECT_EQ(full()["auto_return_s"], 120);
  // Armed locks alone allow switching the return off.
  auto r = Call("PUT", "/v1/cameras/101/ptz", R"({"auto_return_s":0})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["auto_return_s"], 0);
  EXPECT_EQ(r.body["needs_home"], true);

  zoned_.insert("101");
  r = Call("PUT", "/v1/cameras/101/ptz", R"({"auto_return_s":0})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"]["code"], "zones_need_return");
  r = Call("PUT", "/v1/cameras/101/ptz", R"({"auto_return_s":45})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["auto_return_s"], 45);
  EXPECT_EQ(json::Parse(Store().Meta("ptz:101"))["auto_return_s"], 45);
}

TEST_F(PtzApiTest, AStoreThatCannotTellCountsAsNeedingHome) {
  Store().Run([](store::Db& db) { db.Exec("DROP TABLE locks"); });
  const json::Json s = Call("GET", "/v1/cameras/101/ptz").body;
  EXPECT_EQ(s["needs_home"], true);
  EXPECT_EQ(s["auto_return_s"], 120);
}

TEST_F(PtzApiTest, PresetsArePutListedAndVisited) {
  Connect();
  cams_.motor.SetPosition(10, 20);
  Call("POST", "/v1/cameras/101/ptz/step", R"({"direction":"up"})");
  ASSERT_TRUE(WaitUntil([&] { return !ptz_->CamOf("101")->State()["moving"].get<bool>(); }));
  auto r = Call("PUT", "/v1/cameras/101/ptz/presets", R"({"items":[{"id":"door","name":" Door "},{"name":"Gate"}]})");
  ASSERT_EQ(r.status, 200) << r.text;
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(r.body["items"][0], json::Parse(R"({"id":"door","name":"Door","position":{"pan":10.0,"tilt":21.0,
      "known":true},"steps":[0,1]})"));
  EXPECT_TRUE(base::IsId(r.body["items"][1]["id"].get<std::string>(), "pp_", 12));
  EXPECT_EQ(Call("GET", "/v1/cameras/101/ptz/presets").body, r.body);
  EXPECT_EQ(Call("POST", "/v1/cameras/101/ptz/presets/nope/goto", "").status, 404);
  r = Call("POST", "/v1/cameras/101/ptz/presets/door/goto", "");
  EXPECT_EQ(r.status, 202) << r.text;
  EXPECT_EQ(r.body["going"], "preset");
}

TEST_F(PtzApiTest, ANewHomeRenewsTheCamerasLockReferences) {
  store::PutLocks(Store(), {{.id = "lk_bad", .did = "101", .definition = "{}"},
                            {.id = "lk_2", .did = "101", .definition = "{}", .armed = true},
                            {.id = "lk_other", .did = "202", .definition = "{}"}});
  testkit::LogCapture logs;
  const auto r = Call("PUT", "/v1/cameras/101/ptz/home", "");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["home"], json::Parse(R"({"pan":0.0,"tilt":0.0,"known":false})"));
  EXPECT_EQ(locks_->renewed, (std::vector<std::string>{"lk_2", "lk_bad"}));
  EXPECT_EQ(locks_->pushed, (std::vector<std::string>{"101"}));
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("lock not re-referenced") != std::string::npos; }));
}

TEST_F(PtzApiTest, ACameraLeftTurnedIsPausedAfterARestart) {
  EXPECT_FALSE(ptz_->Paused("303")) << "nothing stored: no record";
  Store().SetMeta(
      "ptz:101",
      R"({"home":{"pan":0,"tilt":0,"known":false},"presets":[],"auto_return_s":60,"steps_from_home":[2,0]})");
  EXPECT_TRUE(ptz_->Paused("101"));
  const json::Json s = Call("GET", "/v1/cameras/101/ptz").body;
  EXPECT_TRUE(s["away"].get<bool>());
  EXPECT_EQ(s["steps_from_home"], json::Json::array({2, 0}));
  EXPECT_EQ(s["return_at"], clock_.NowMs() + 60'000) << "it goes back home by itself";
  // Unreadable settings start empty.
  Store().SetMeta("ptz:202", R"({"steps_from_home":"far"})");
  EXPECT_FALSE(ptz_->Paused("202"));
}

}  // namespace
}  // namespace tavrel::worker
