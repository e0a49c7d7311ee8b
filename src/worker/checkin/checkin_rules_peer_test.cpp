// Check-in rules and greetings on an in-process worker with its real store
// and a fake clock: a check-in rule's push reaches the fake cloud once, the
// rules API's test of a last-out rule pushes an "out" and stores no firing,
// and a greeting is spoken by the real espeak-ng and aplay into an ALSA
// file sink, or over the fake camera's recording speaker.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "audio/alsa_sink_testing.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/json.h"
#include "store/checkins.h"
#include "store/events.h"
#include "testkit/eventually.h"
#include "testkit/fake_cloud.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "vision/gallery/store.h"
#include "worker/cameras/cameras.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/recognition/recognition.h"
#include "worker/recorder/recorder.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class CheckinRulesPeerTest : public PairedApiTest {
 public:
  void Configure(Config& c) override {
    c.allow_insecure_cloud = true;
    c.time_zone = "UTC";
    // The cloud checks the time its requests were signed at.
    clock_.Set(base::SystemClock().NowMs());
  }
  void SetUp() override {
    // aplay finds the file sink in this HOME.
    env_.Set("HOME", (dir_ / "home").string());
    PairedApiTest::SetUp();
    const ApiReply r =
        Call("POST", "/v1/cloud/link", json::Dump(json::Json{{"link_token", "tok"}, {"cloud_url", cloud_.BaseUrl()}}));
    ASSERT_EQ(r.status, 200) << r.text;
    PutMiCamera("c2", "10.0.0.2", true);
    gallery::Store& g = *worker_->recognition().Gallery();
    family_ = g.EnsureFamily("Family").id;
    ann_ = g.CreatePerson("Ann", true).id;
  }

  // A zone point on c2 for the family; its id.
  std::string Point(const std::string& greet = "null") {
    const ApiReply made =
        Call("POST", "/v1/checkin/points",
             R"({"name":"Hall","method":"zone","did":"c2","groups":[")" + family_ + R"("],"greet":)" + greet + "}");
    EXPECT_EQ(made.status, 201) << made.text;
    return made.body.value("id", "");
  }
  std::string Rule(const std::string& body) {
    const ApiReply made = Call("POST", "/v1/rules", body);
    EXPECT_EQ(made.status, 201) << made.text;
    return made.body.value("id", "");
  }
  // Ann seen on c2 now, published three times as the tee would; the check-in.
  store::Checkin Seen(const std::string& event_id) {
    store::PutEvent(Store(), {.id = event_id,
                              .kind = "person_known",
                              .did = "c2",
                              .start_ms = clock_.NowMs() - 2000,
                              .end_ms = clock_.NowMs(),
                              .person_id = ann_,
                              .group_ids = {family_},
                              .confidence = 0.9f});
    const json::Json ev = {{"id", event_id}, {"kind", "person_known"}, {"did", "c2"}};
    for (int i = 0; i < 3; ++i) worker_->recorder().Publisher().PublishEvent(ev);
    const auto rows = store::Checkins(Store(), {.person_key = ann_});
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? store::Checkin{} : rows[0];
  }
  std::vector<json::Json> Pushes() {
    std::vector<json::Json> out;
    for (const auto& p : cloud_.Requests("POST", "/notify")) out.push_back(json::Parse(p.body));
    return out;
  }
  // The action runs recorded under id, once n are.
  std::vector<store::ActionRun> Runs(const std::string& id, size_t n) {
    std::vector<store::ActionRun> runs;
    EXPECT_TRUE(testkit::Eventually([&] {
      runs = store::ActionRuns(Store(), id);
      return runs.size() >= n;
    }));
    return runs;
  }

  testkit::ScopedEnv env_;
  testkit::FakeCloud cloud_{nullptr};
  audio::AlsaFileSink sink_{dir_ / "home"};
  std::string family_, ann_;
};

TEST_F(CheckinRulesPeerTest, ACheckinRulesPushReachesTheCloudOnceAndATestRunPushesAnOut) {
  Point();
  const std::string rule =
      Rule(R"({"name":"Ann home","enabled":true,"trigger":{"kind":"checkin"},"actions":[{"kind":"notify"}]})");
  const store::Checkin c = Seen("evt_00000000000000a1");
  const auto runs = Runs(c.id, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rule_id, rule);
  EXPECT_TRUE(runs[0].ok) << runs[0].error;
  auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["loc_key"], "checkin.in");
  EXPECT_EQ(pushes[0]["loc_args"], json::Json(Strings{"Ann", "Hall"}));
  EXPECT_EQ(store::GetRule(Store(), rule).last_fired_ms, clock_.NowMs());

  const std::string out = Rule(R"({"enabled":true,"trigger":{"kind":"checkin.last_out","person_ids":[")" + ann_ +
                               R"("]},"actions":[{"kind":"notify"}]})");
  const ApiReply tested = Call("POST", "/v1/rules/" + out + "/test", "");
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body["results"][0]["ok"], true) << tested.text;
  pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1]["loc_key"], "checkin.out");
  EXPECT_EQ(pushes[1]["event_id"], "chk_test");
  EXPECT_EQ(pushes[1]["loc_args"][0], "Ann");
  EXPECT_EQ(store::GetRule(Store(), out).last_fired_ms, 0);
  EXPECT_TRUE(store::ActionRuns(Store(), "chk_test").empty());
  EXPECT_EQ(store::ActionRuns(Store(), c.id).size(), 1u) << "the check-in fired its rule once";
}

TEST_F(CheckinRulesPeerTest, TheRunningLoopPushesAMissingCheckinOnceUntilTheReset) {
  // Due since midnight, made long before: the first tick fires it.
  store::PutRule(Store(), {.id = "rule_00000000000000b1",
                           .definition = R"({"enabled":true,"trigger":{"kind":"checkin.missing","before":"00:00",)"
                                         R"("person_ids":[")" +
                                         ann_ + R"("]},"actions":[{"kind":"notify"}]})",
                           .created_ms = 1});
  const std::string worker_id = worker_->WorkerId();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return worker_->Run(stop.get_token()); });
  ASSERT_TRUE(testkit::Eventually([&] {
    clock_.Advance(1s);
    return !Pushes().empty();
  }));
  const json::Json push = Pushes().at(0);
  EXPECT_EQ(push["loc_key"], "checkin.missing");
  EXPECT_EQ(push["loc_args"], json::Json(Strings{"Ann"}));
  EXPECT_TRUE(worker_->Reset({"factory", worker_id}, "cli").restart);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), RunEnd::kReset);
  EXPECT_EQ(Pushes().size(), 1u);
}

TEST_F(CheckinRulesPeerTest, AGreetingIsSpokenOnTheMiniPcThroughEspeakAndAplay) {
  Point(R"({"enabled":true,"output":"mini_pc"})");
  const store::Checkin c = Seen("evt_00000000000000b1");
  const auto runs = Runs(c.id, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "speaker");
  EXPECT_TRUE(runs[0].ok) << runs[0].error;
  // "Hello Ann" as espeak-ng renders it at the default volume.
  const auto file = dir_ / "hello.wav";
  const auto rendered = testkit::Run(
      {"/usr/bin/espeak-ng", "-b", "1", "-a", "70", "-w", file.string(), "-v", "en-gb", "--stdin"}, "Hello Ann");
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  const auto wav = base::ReadFile(file).value_or("");
  const auto played = audio::ReadWAV(base::Bytes(wav.begin(), wav.end())).samples;
  // aplay may still be writing when the result is recorded.
  ASSERT_TRUE(testkit::Eventually([&] { return sink_.Samples().size() >= played.size(); }));
  sink_.ExpectPlayed(played);
}

TEST_F(CheckinRulesPeerTest, AGreetingOnTheCameraGoesToItsSpeaker) {
  mi_->SetReady(true);
  provider::Capabilities caps;
  caps.talk = provider::Talk{"half", {"opus"}};
  mi_->SetCapabilities(caps);
  mi_->SetDial([](std::stop_token) { return VideoProducer(); });
  auto stream = worker_->cameras().Source("c2", "hd");
  auto sub = stream->Subscribe([](const live::Frame&) {}, false);
  Point(R"({"enabled":true,"output":"camera"})");
  // Camera speech paces its packets on the worker's clock.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock_.Advance(20ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  const store::Checkin c = Seen("evt_00000000000000c1");
  const auto runs = Runs(c.id, 1);
  // The speech runs on after its result, to the speaker's close.
  EXPECT_TRUE(testkit::Eventually([&] { return mi_->speaker_record()->closed.load() == 1; }));
  done = true;
  ticker.join();
  sub.unsubscribe();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].ok) << runs[0].error;
  EXPECT_EQ(runs[0].fallback, "");
  EXPECT_EQ(mi_->speaker_record()->opened.load(), 1);
  EXPECT_GT(mi_->speaker_record()->Packets().size(), 10u);
  EXPECT_TRUE(sink_.Samples().empty()) << "nothing on the mini PC";
}

}  // namespace
}  // namespace tavrel::worker
