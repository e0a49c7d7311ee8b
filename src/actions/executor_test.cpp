#include "actions/executor.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "base/log.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

rules::Action Notify() {
  rules::Action a;
  a.kind = "notify";
  return a;
}

rules::Action Kind(std::string kind) {
  rules::Action a;
  a.kind = std::move(kind);
  return a;
}

// A post that fails before any connection.
rules::Action BadPost() {
  rules::Action a = Kind("http_post");
  a.url = "ftp://192.168.1.2/";
  return a;
}

std::exception_ptr Cloud(int status, std::string code = "") {
  return std::make_exception_ptr(cloud::CloudError(status, std::move(code), "m"));
}

// Sends nothing: records each push and answers from a queue (empty: ok).
class FakeNotifier : public Notifier {
 public:
  void Notify(const Notification& n) const override {
    std::exception_ptr answer;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(n);
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (answer) std::rethrow_exception(answer);
  }
  void Answer(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(e));
  }
  std::vector<Notification> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Notification> sent_;
  mutable std::deque<std::exception_ptr> answers_;
};

// One device "dev1" with a fixed notify key; seals what it is given.
class FakeDevices : public Devices {
 public:
  void PerDevice(Notification& push, bool, const std::vector<std::string>&, const base::Bytes* thumb, const PicKey* pic,
                 bool unseen) override {
    cloud::DevicePush d;
    if (thumb) d.thumb = SealThumb(key, *thumb, push.event_id, "dev1");
    if (pic) d.pic = SealPicKey(key, *pic, push.event_id, "dev1");
    push.per_device["dev1"] = d;
    push.per_device["dev0"].skip = true;
    if (unseen) ++unseen_count;
  }
  bool Wants(bool, const std::vector<std::string>&) override { return true; }
  base::Bytes key = base::Bytes(32, 7);
  std::atomic<int> unseen_count{0};
};

struct Recorded {
  std::string kind;
  rules::Result result;
};

struct SentPush {
  std::string kind;
  std::vector<std::string> devices;
  bool delivered;
  Notification push;
};

class ExecutorTest : public ::testing::Test {
 protected:
  Hooks Base() {
    Hooks h;
    h.clock = &clock_;
    h.location = [] { return base::Zone::Named("UTC"); };
    h.notifier = [this]() -> std::shared_ptr<const Notifier> { return linked_ ? notifier_ : nullptr; };
    h.record = [this](const actions::Run&, const rules::Action& a, const rules::Result& r) {
      std::lock_guard lock(mu_);
      recorded_.push_back({a.kind, r});
    };
    h.sent = [this](const actions::Run&, const Notification& n, std::string_view kind, const std::vector<std::string>& devices,
                    bool delivered) {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(kind), devices, delivered, n});
    };
    h.slots = 8;
    return h;
  }

  Executor& Make(Hooks h) {
    executor_ = std::make_unique<Executor>(std::move(h));
    return *executor_;
  }

  static actions::Run RuleRun(std::string id = "evt_1") {
    actions::Run r;
    r.source = "rule";
    r.rule_id = "rule_0123456789abcdef";
    r.trigger = "person_any";
    r.run_id = std::move(id);
    r.occ.did = "cam1";
    r.occ.camera = "Porch";
    return r;
  }

  base::FakeClock clock_;
  bool linked_ = true;
  std::shared_ptr<FakeNotifier> notifier_ = std::make_shared<FakeNotifier>();
  std::mutex mu_;
  std::vector<Recorded> recorded_;
  std::vector<SentPush> sent_;
  std::unique_ptr<Executor> executor_;
};

TEST_F(ExecutorTest, RunAllKeepsListOrderRecordsAllButEscalateAndArms) {
  Executor& e = Make(Base());
  rules::Action ackable = Notify();
  ackable.until_ack = true;
  rules::Action escalate = Kind("escalate");
  escalate.after_minutes = 5;
  escalate.actions = {Notify()};
  const auto results = e.RunAll(base::Deadline(), RuleRun(), {ackable, BadPost(), escalate});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[1].error, "bad_url");
  EXPECT_TRUE(results[2].ok);
  ASSERT_EQ(recorded_.size(), 2u);
  for (const auto& r : recorded_) EXPECT_NE(r.kind, "escalate");
  EXPECT_TRUE(e.Alerted("evt_1"));

  // Zone runs and tests arm nothing, and tests record nothing.
  actions::Run zone = RuleRun("inc_2");
  zone.source = "zone";
  e.RunAll(base::Deadline(), zone, {ackable, escalate});
  EXPECT_FALSE(e.Alerted("inc_2"));
  actions::Run test = RuleRun("evt_3");
  test.test = true;
  recorded_.clear();
  e.RunAll(base::Deadline(), test, {ackable, escalate});
  EXPECT_FALSE(e.Alerted("evt_3"));
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(ExecutorTest, ATestEscalationShowsItsLastFailingNestedAction) {
  Executor& e = Make(Base());
  actions::Run test = RuleRun();
  test.test = true;
  rules::Action escalate = Kind("escalate");
  escalate.actions = {BadPost(), Notify()};
  EXPECT_EQ(e.RunAll(base::Deadline(), test, {escalate})[0].error, "bad_url");
  escalate.actions = {BadPost(), Kind("keep")};
  EXPECT_EQ(e.RunAll(base::Deadline(), test, {escalate})[0].error, "no_picture");
}

TEST_F(ExecutorTest, MutesAndRecipients) {
  struct Case {
    std::string name;
    bool camera_off;
    bool safety;
    std::set<std::string> muted;  // "" is the owner
    std::vector<std::string> candidates;
    std::optional<std::vector<std::string>> action_recipients;
    std::string error;
    std::optional<bool> owner;
    std::vector<std::string> recipients;
  };
  const Case cases[] = {
      {"camera off", true, false, {}, {}, std::nullopt, "camera_muted", std::nullopt, {}},
      {"camera off, safety", true, true, {}, {}, std::nullopt, "", std::nullopt, {}},
      {"owner muted, nobody else", false, false, {""}, {}, std::nullopt, "camera_muted", std::nullopt, {}},
      {"owner muted, one viewer", false, false, {""}, {"acc_a"}, std::nullopt, "", false, {"acc_a"}},
      {"viewer muted", false, false, {"acc_b"}, {"acc_a", "acc_b", "acc_a"}, std::nullopt, "", std::nullopt,
       {"acc_a"}},
      {"empty recipients list: owner only", false, false, {}, {"acc_a"}, std::vector<std::string>{}, "",
       std::nullopt, {}},
      {"recipients list filters", false, false, {}, {"acc_a", "acc_b"}, std::vector<std::string>{"acc_b"}, "",
       std::nullopt, {"acc_b"}},
  };
  for (const auto& c : cases) {
    Hooks h = Base();
    h.muted = [&](const std::string&) { return c.camera_off; };
    h.muted_for = [&](const std::string& account, const std::string&) { return c.muted.contains(account); };
    h.recipients = [&](const actions::Run&) { return c.candidates; };
    Executor& e = Make(h);
    actions::Run run = RuleRun();
    run.safety = c.safety;
    rules::Action a = Notify();
    a.recipients = c.action_recipients;
    const size_t before = notifier_->Sent().size();
    const rules::Result r = e.Do(base::Deadline(), run, a);
    EXPECT_EQ(r.error, c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(notifier_->Sent().size(), before) << c.name;
      continue;
    }
    const Notification sent = notifier_->Sent().back();
    EXPECT_EQ(sent.owner, c.owner) << c.name;
    EXPECT_EQ(sent.recipients, c.recipients) << c.name;
  }
}

TEST_F(ExecutorTest, NotLinkedFailsEveryNotifyAndUploadsNothing) {
  linked_ = false;
  Hooks h = Base();
  int uploads = 0;
  h.upload = [&](const base::Deadline&, const std::string&, const base::Bytes&) { ++uploads; };
  Executor& e = Make(h);
  const auto results = e.RunAll(base::Deadline(), RuleRun(), {Notify(), Notify()});
  for (const auto& r : results) EXPECT_EQ(r.error, "not_linked");
  e.WaitUploads();
  EXPECT_EQ(uploads, 0);
}

TEST_F(ExecutorTest, SafeIds) {
  EXPECT_EQ(SafeID("cam:", "abc"), "cam:abc");
  EXPECT_EQ(SafeID("", ""), "");
  const std::string long_id(65, 'a');
  EXPECT_EQ(SafeID("cam:", long_id).size(), 4u + 24u);
  EXPECT_EQ(SafeID("", "a b").size(), 24u);
  EXPECT_EQ(SafeID("cam:", "a b"), SafeID("cam:", "a b"));
  EXPECT_NE(SafeID("", "a b"), SafeID("", "a c"));
}

TEST_F(ExecutorTest, LevelsAndRelevance) {
  Executor& e = Make(Base());
  struct Case {
    std::string level;
    bool safety;
    std::string want_level;
    double relevance;
  };
  const Case cases[] = {{"critical", false, "critical", 1.0},
                        {"time_sensitive", false, "time_sensitive", 0.8},
                        {"", false, "normal", 0.5},
                        {"", true, "time_sensitive", 1.0}};
  for (const auto& c : cases) {
    actions::Run run = RuleRun();
    run.safety = c.safety;
    rules::Action a = Notify();
    a.level = c.level;
    const Notification n = e.NotificationOf(run, a);
    EXPECT_EQ(n.level, c.want_level);
    EXPECT_EQ(n.relevance, c.relevance);
    EXPECT_EQ(n.event_id, "evt_1");
    EXPECT_EQ(n.camera, "cam1");
    EXPECT_EQ(n.thread_id, "cam:cam1");
    EXPECT_EQ(n.collapse_id, "evt_1");
  }
  actions::Run incident = RuleRun();
  incident.incident = "inc_9";
  incident.thread = "lock thread";
  const Notification n = e.NotificationOf(incident, Notify());
  EXPECT_EQ(n.collapse_id, "inc_9");
  EXPECT_EQ(n.thread_id, SafeID("", "lock thread"));
}

// Runs Do on a task so the test can move the clock through its pauses.
rules::Result DoWithPauses(Executor& e, base::FakeClock& clock, const actions::Run& run, const rules::Action& a,
                           std::vector<std::chrono::milliseconds> pauses) {
  auto result = std::async(std::launch::async, [&] { return e.Do(base::Deadline(), run, a); });
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(clock.WaitForSleepCall(static_cast<int>(i) + 1), pauses[i]);
    clock.Advance(pauses[i]);
  }
  return result.get();
}

TEST_F(ExecutorTest, CloudAnswersDecideRetries) {
  struct Case {
    std::string name;
    std::vector<std::exception_ptr> answers;
    std::vector<std::chrono::milliseconds> pauses;
    size_t sends;
    std::string error;
    int64_t status;
    int64_t duration_ms;
  };
  const Case cases[] = {
      {"503 retried after 1 s and 3 s", {Cloud(503), Cloud(503), Cloud(503)}, {1s, 3s}, 3, "cloud_error", 503, 4000},
      {"503 then 200", {Cloud(503)}, {1s}, 2, "", 0, 1000},
      {"404 not retried", {Cloud(404)}, {}, 1, "cloud_error", 404, 0},
      {"a transport failure retried",
       {std::make_exception_ptr(Error("reset")), std::make_exception_ptr(Error("reset")),
        std::make_exception_ptr(Error("reset"))},
       {1s, 3s},
       3,
       "cloud_error",
       0,
       4000},
  };
  for (const auto& c : cases) {
    notifier_ = std::make_shared<FakeNotifier>();
    base::FakeClock clock;
    Hooks h = Base();
    h.clock = &clock;
    Executor& e = Make(h);
    for (const auto& a : c.answers) notifier_->Answer(a);
    const rules::Result r = DoWithPauses(e, clock, RuleRun(), Notify(), c.pauses);
    EXPECT_EQ(notifier_->Sent().size(), c.sends) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.duration_ms, c.duration_ms) << c.name;  // retries and pauses count
  }
}

base::Bytes TestJpeg(int w, int h) {
  Image img{w, h, base::Bytes(static_cast<size_t>(w) * h * 3)};
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 31 % 251);
  return EncodeJpeg(img, 90);
}

TEST_F(ExecutorTest, ARefusedPictureIsSentAgainWithoutPictures) {
  Hooks h = Base();
  auto devices = std::make_shared<FakeDevices>();
  h.devices = devices;
  std::atomic<int> uploads = 0;
  h.upload = [&](const base::Deadline&, const std::string&, const base::Bytes&) { ++uploads; };
  h.pic_wait = 1ms;
  Executor& e = Make(h);
  actions::Run run = RuleRun();
  const base::Bytes jpeg = TestJpeg(64, 48);
  run.picture = [&](const base::Deadline&) { return jpeg; };
  rules::Action a = Notify();
  a.snapshot = true;
  notifier_->Answer(Cloud(400, "bad_picture"));
  const rules::Result r = e.Do(base::Deadline(), run, a);
  EXPECT_TRUE(r.ok) << r.error;
  const auto sent = notifier_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].per_device.at("dev1").pic.empty());
  EXPECT_TRUE(sent[1].per_device.at("dev1").pic.empty());
  EXPECT_FALSE(sent[1].per_device.at("dev1").thumb.empty());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].devices, std::vector<std::string>{"dev1"});  // the skipped device is left out
  EXPECT_TRUE(sent_[0].delivered);
  clock_.Advance(5s);
  e.WaitUploads();
  EXPECT_EQ(uploads, 1);
}

TEST_F(ExecutorTest, TwoSnapshotsOfOneRunShareOnePictureKeyAndOneUpload) {
  Hooks h = Base();
  h.devices = std::make_shared<FakeDevices>();
  std::mutex mu;
  std::vector<std::string> uploaded;
  h.upload = [&](const base::Deadline&, const std::string& id, const base::Bytes&) {
    std::lock_guard lock(mu);
    uploaded.push_back(id);
  };
  Executor& e = Make(h);
  actions::Run run = RuleRun();
  const base::Bytes jpeg = TestJpeg(64, 48);
  std::atomic<int> taken = 0;
  run.picture = [&](const base::Deadline&) {
    ++taken;
    return jpeg;
  };
  auto settled = std::make_shared<base::Signal>();
  run.settled = settled;
  rules::Action a = Notify();
  a.snapshot = true;
  e.RunAll(base::Deadline(), run, {a, a});
  const auto sent = notifier_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  const std::string pic0 = sent[0].per_device.at("dev1").pic, pic1 = sent[1].per_device.at("dev1").pic;
  EXPECT_EQ(pic0.substr(0, 25), pic1.substr(0, 25));  // "1." and the same key id
  EXPECT_EQ(uploaded.size(), 0u);  // waits for the settle signal
  settled->Fire();
  e.WaitUploads();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(pic0.substr(2, 22), uploaded[0]);
}

TEST_F(ExecutorTest, TheUploadWaitsForTheFinalPicture) {
  struct Case {
    std::string name;
    int64_t occurred_ago_ms;  // 0: no occurrence time
    bool settle;
    int64_t wait_ms;  // clock time before the upload may go
  };
  const Case cases[] = {
      {"no signal, occurred 3 s ago: at once", 3000, false, 0},
      {"no signal, occurred 1 s ago: 1.5 s more", 1000, false, 1500},
      {"no signal, occurred 2 min ago: 2.5 s from now", 120'000, false, 2500},
      {"a settle signal: until it fires", 1000, true, -1},
  };
  for (const auto& c : cases) {
    Hooks h = Base();
    h.devices = std::make_shared<FakeDevices>();
    std::atomic<int> uploads = 0;
    h.upload = [&](const base::Deadline&, const std::string&, const base::Bytes&) { ++uploads; };
    Executor& e = Make(h);
    actions::Run run = RuleRun();
    const base::Bytes jpeg = TestJpeg(32, 24);
    run.picture = [&](const base::Deadline&) { return jpeg; };
    if (c.occurred_ago_ms > 0) run.occ.time_ms = clock_.NowMs() - c.occurred_ago_ms;
    auto settled = std::make_shared<base::Signal>();
    if (c.settle) run.settled = settled;
    rules::Action a = Notify();
    a.snapshot = true;
    ASSERT_TRUE(e.Do(base::Deadline(), run, a).ok);
    if (c.wait_ms != 0) {
      if (c.wait_ms > 0) clock_.Advance(std::chrono::milliseconds(c.wait_ms - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for an early upload to show
      EXPECT_EQ(uploads, 0) << c.name;
      if (c.wait_ms > 0) clock_.Advance(std::chrono::milliseconds(1));
      if (c.settle) settled->Fire();
    }
    e.WaitUploads();
    EXPECT_EQ(uploads, 1) << c.name;
  }
}

TEST_F(ExecutorTest, TheGateHoldsPushesAndSendsItsDigestOnce) {
  for (bool with_digest : {true, false}) {
    Hooks h = Base();
    h.gate = [&](const actions::Run&, const Notification& n) {
      GateAnswer g;
      g.send = false;
      if (with_digest) {
        Notification d;
        d.loc_key = "camera.digest";
        d.loc_args = {"4", "Porch"};
        d.camera = n.camera;
        g.digest = d;
      }
      return g;
    };
    Executor& e = Make(h);
    sent_.clear();
    notifier_ = std::make_shared<FakeNotifier>();
    EXPECT_EQ(e.Do(base::Deadline(), RuleRun(), Notify()).error, "camera_cap");
    ASSERT_EQ(sent_.size(), with_digest ? 1u : 0u);
    ASSERT_EQ(notifier_->Sent().size(), with_digest ? 1u : 0u);
    if (with_digest) {
      EXPECT_EQ(sent_[0].kind, "digest");
      EXPECT_TRUE(sent_[0].devices.empty());
      EXPECT_EQ(notifier_->Sent()[0].loc_args, (std::vector<std::string>{"4", "Porch"}));
    }
    // Tests and safety runs pass the gate untouched.
    actions::Run safety = RuleRun();
    safety.safety = true;
    EXPECT_TRUE(e.Do(base::Deadline(), safety, Notify()).ok);
  }
}

TEST_F(ExecutorTest, KeepAndStateWithoutTheirTargets) {
  Hooks h = Base();
  Executor& e = Make(h);
  actions::Run run = RuleRun();
  EXPECT_EQ(e.Do(base::Deadline(), run, Kind("keep")).error, "no_picture");
  run.events = {"evt_1"};
  EXPECT_EQ(e.Do(base::Deadline(), run, Kind("keep")).error, "no_target");
  EXPECT_EQ(e.Do(base::Deadline(), run, Kind("state")).error, "publish_failed");
  rules::Action arm = Kind("state");
  arm.state = "armed";
  EXPECT_EQ(e.Do(base::Deadline(), run, arm).error, "no_target");
  EXPECT_EQ(e.Do(base::Deadline(), run, Kind("speaker")).error, "sound_unavailable");
  EXPECT_EQ(e.Do(base::Deadline(), run, Kind("dance")).error, "unknown_action");
  std::vector<std::string> kept;
  h.keep = [&](const std::vector<std::string>& ids) { kept = ids; };
  h.set_state = [](const actions::Run&, const rules::Action&) { throw Error("no such zone"); };
  Executor& e2 = Make(h);
  EXPECT_TRUE(e2.Do(base::Deadline(), run, Kind("keep")).ok);
  EXPECT_EQ(kept, run.events);
  EXPECT_EQ(e2.Do(base::Deadline(), run, arm).error, "no_target");
  run.publish = [](const rules::Action&) {};
  EXPECT_TRUE(e2.Do(base::Deadline(), run, Kind("state")).ok);
}

TEST_F(ExecutorTest, FailedPostsLogNoUrlHeaderOrBody) {
  std::mutex mu;
  std::string logged;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged += line;
  });
  Executor& e = Make(Base());
  rules::Action post = Kind("http_post");
  post.url = "http://127.0.0.1:9/hook?token=QUERYSECRET";  // loopback: refused, and logged as failed
  post.headers["Authorization"] = "Bearer HEADERSECRET";
  post.body = "BODYSECRET {{person}}";
  const auto results = e.RunAll(base::Deadline(), RuleRun(), {post});
  log::SetSink(nullptr);
  EXPECT_EQ(results[0].error, "blocked_address");
  EXPECT_NE(logged.find("action failed"), std::string::npos);
  for (const char* secret : {"QUERYSECRET", "HEADERSECRET", "BODYSECRET", "127.0.0.1"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ExecutorTest, SlotsBoundTheActionsInFlight) {
  Hooks h = Base();
  h.slots = 2;
  std::atomic<int> now = 0, most = 0;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  h.speaker = [&](const actions::Run&, const rules::Action&, const std::string&) {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    released.wait();
    --now;
    rules::Result ok;
    ok.ok = true;
    return ok;
  };
  Executor& e = Make(h);
  auto run = std::async(std::launch::async, [&] {
    return e.RunAll(base::Deadline(), RuleRun(), std::vector<rules::Action>(6, Kind("speaker")));
  });
  for (int i = 0; i < 200 && now.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // room for a third to start, were it allowed
  EXPECT_EQ(most.load(), 2);
  go.set_value();
  EXPECT_EQ(run.get().size(), 6u);
}

}  // namespace
}  // namespace tavrel::actions
