// The engine's own executor against real receivers: python3's http.server
// at 10.99.0.2 in a network namespace (the poster refuses loopback, and
// the real address policy applies there), and pushes through the real
// cloud client to the fake cloud service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include "actions/cloud_notifier.h"
#include "analysis/engine.h"
#include "analysis/engine_testing.h"
#include "base/json.h"
#include "cloud/identity.h"
#include "rules/rule_json.h"
#include "store/events.h"
#include "testkit/fake_cloud.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::analysis {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kT0 = 1'700'000'000'000;

class EnginePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    store_ = store::Store::Open(dir_ / "data");
  }
  void TearDown() override {
    if (engine_) engine_->Close();
  }
  EngineConfig Config() {
    EngineConfig cfg;
    cfg.store = store_.get();
    cfg.data_dir = dir_ / "data";
    cfg.clock = &clock_;
    cfg.location = base::Zone();
    cfg.camera_name = [](const std::string&) { return std::string("Porch"); };
    cfg.person_name = [](const std::string& id) { return id == "per_ann" ? std::string("Ann") : std::string("Bob"); };
    return cfg;
  }
  void Store(const rules::Rule& r) { StoreRule(*store_, r, ++created_); }
  static rules::Rule Rule(int n, std::string trigger, std::vector<rules::Action> actions) {
    return NumberedRule(n, std::move(trigger), std::move(actions));
  }
  void Observe(std::string kind, uint64_t track, std::string cls = "", std::string person = "") {
    vision::pipeline::Observation o;
    o.kind = std::move(kind);
    o.camera = "c1";
    o.track_id = track;
    o.cls = std::move(cls);
    o.label = o.cls == "vehicle" ? "car" : "";
    if (!person.empty() || o.kind == "stranger_confirmed") {
      o.identity = vision::pipeline::Identity{.kind = person.empty() ? "person_unknown" : "person_known",
                                              .person_id = std::move(person),
                                              .confidence = 0.9f,
                                              .by = "face"};
    }
    engine_->Observe(std::move(o));
  }

  testkit::TempDir dir_;
  base::FakeClock clock_{kT0};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Engine> engine_;
  int64_t created_ = 0;
};

rules::Action Post(std::string path, int64_t timeout = 0) {
  return rules::Action{.kind = "http_post", .url = "http://10.99.0.2:8080" + path, .timeout_seconds = timeout};
}

TEST_F(EnginePeerTest, ActionRunsOfARealReceiverAndCloseCancelsTheSlowOne) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testkit::Netns hub(testkit::UniqueName("eh")), target(testkit::UniqueName("et"));
  testkit::Link(hub, testkit::UniqueName("veh"), "10.99.0.1/24", target, testkit::UniqueName("vet"), "10.99.0.2/24");
  testkit::Process server(target,
                          {"/usr/bin/python3", TAVREL_ACTIONS_TESTDATA "/post_target.py", "10.99.0.2", "8080",
                           (dir_ / "requests.jsonl").string()},
                          (dir_ / "server.log").string());
  ASSERT_TRUE(testkit::WaitUntil([&] { return server.Log().find("ready") != std::string::npos; })) << server.Log();
  const rules::Rule car = Rule(1, "vehicle", {Post("/status/200"), Post("/status/500"), Post("/hang", 10)});
  Store(car);
  std::string id;
  // The engine's tasks start inside the hub's namespace and stay there.
  hub.Call([&] {
    engine_ = Engine::NewEngine(Config());
    Observe("track_started", 1, "vehicle");
    id = EngineTesting::Record(*engine_, "c1", 1)->ev.id;
  });
  // The 500 is tried three times; the slow one (10 s of real time at most)
  // is under way meanwhile.
  ASSERT_TRUE(testkit::WaitUntil([&] { return store::ActionRuns(*store_, id).size() == 2; }));
  {
    std::ifstream in(dir_ / "requests.jsonl");
    const std::string seen{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(seen.find("/hang"), std::string::npos);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 5);
  }
  const int sleeps = clock_.SleepCalls();
  auto closed = std::async(std::launch::async, [&] { engine_->Close(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return clock_.SleepCalls() > sleeps; }));
  clock_.Advance(11'999ms);
  EXPECT_NE(closed.wait_for(100ms), std::future_status::ready);
  clock_.Advance(1ms);
  ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
  auto runs = store::ActionRuns(*store_, id);
  ASSERT_EQ(runs.size(), 3u);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.status > b.status; });
  EXPECT_EQ(runs[0].status, 500);
  EXPECT_FALSE(runs[0].ok);
  EXPECT_EQ(runs[0].error, "http_status");
  EXPECT_EQ(runs[1].status, 200);
  EXPECT_TRUE(runs[1].ok);
  EXPECT_FALSE(runs[2].ok);  // cancelled at Close
  EXPECT_EQ(runs[2].status, 0);
  for (const auto& r : runs) {
    EXPECT_EQ(r.kind, "http_post");
    EXPECT_EQ(r.rule_id, car.id);
  }
}

TEST_F(EnginePeerTest, PushesThroughTheCloudClient) {
  testkit::TestCa ca;
  testkit::FakeCloud fake(&ca);
  testkit::WritePem(dir_.path(), "ca.pem", ca.CertPem());
  auto identity = cloud::Identity::FromSeed(base::Bytes(32, 5));
  fake.SetWorkerKey(identity->PublicKey());
  auto client = std::make_shared<const cloud::Cloud>(fake.BaseUrl(), identity,
                                                     cloud::CloudOptions{false, (dir_ / "ca.pem").string()});
  const rules::Action notify{.kind = "notify"};
  Store(Rule(1, "vehicle", {notify}));
  rules::Rule stranger = Rule(2, "person_unknown", {notify});
  stranger.speed = "instant";
  Store(stranger);
  rules::Rule known = Rule(3, "person_known", {notify});
  known.cooldown_seconds = 600;
  Store(known);
  EngineConfig cfg = Config();
  cfg.notifier = [client] { return std::make_shared<const actions::CloudNotifier>(client); };
  std::vector<std::string> people;
  cfg.push_group = [&](const store::Event&) { return PushGroup{"evt_shown", people}; };
  engine_ = Engine::NewEngine(std::move(cfg));
  auto pushes = [&](size_t n) {
    EXPECT_TRUE(testkit::WaitUntil([&] { return fake.Requests("POST", "/notify").size() >= n; }));
    EngineTesting::WaitRuns(*engine_);
    std::vector<json::Json> out;
    for (const auto& r : fake.Requests("POST", "/notify")) out.push_back(json::Parse(r.body));
    return out;
  };
  Observe("track_started", 1, "vehicle");
  const std::string vehicle = EngineTesting::Record(*engine_, "c1", 1)->ev.id;
  Observe("track_started", 2, "person");
  const std::string person = EngineTesting::Record(*engine_, "c1", 2)->ev.id;
  clock_.Advance(500ms);  // the stranger rule's early alert
  pushes(2);
  Observe("stranger_confirmed", 2);
  Observe("track_started", 3, "person");
  Observe("person_identified", 3, "", "per_ann");
  people = {"per_ann"};
  Observe("track_started", 4, "person");
  Observe("person_identified", 4, "", "per_bob");
  const auto got = pushes(5);
  ASSERT_EQ(got.size(), 5u);
  const auto summary = [](const json::Json& p) {
    return json::Json{
        {"category", p.value("category", "")},       {"kind", p.value("kind", "")},
        {"loc_key", p.value("loc_key", "")},         {"loc_args", p.value("loc_args", json::Json::array())},
        {"collapse_id", p.value("collapse_id", "")}, {"silent", p.value("silent", false)}};
  };
  std::vector<json::Json> want = {
      {{"category", "event"},
       {"kind", "vehicle"},
       {"loc_key", "event.vehicle"},
       {"loc_args", {"Porch"}},
       {"collapse_id", vehicle},
       {"silent", false}},  // the executor's default: the event
      {{"category", "stranger"},
       {"kind", "stranger"},
       {"loc_key", "event.person"},
       {"loc_args", {"Porch"}},
       {"collapse_id", person},
       {"silent", false}},
      {{"category", "stranger"},
       {"kind", "stranger"},
       {"loc_key", "event.stranger"},
       {"loc_args", {"Porch"}},
       {"collapse_id", person},
       {"silent", true}},
      {{"category", "event"},
       {"kind", "family"},
       {"loc_key", "event.family"},
       {"loc_args", {"Ann", "Porch"}},
       {"collapse_id", "evt_shown.family"},
       {"silent", false}},
      {{"category", "event"},
       {"kind", "family"},
       {"loc_key", "event.family"},
       {"loc_args", {"Ann & Bob", "Porch"}},
       {"collapse_id", "evt_shown.family"},
       {"silent", false}},
  };
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(summary(got[i]), want[i]) << i << ": " << got[i].dump();
}

}  // namespace
}  // namespace tavrel::analysis
