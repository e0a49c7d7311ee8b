// Guided sessions in the whole hub on a fake clock: the start through the
// worker's route table, and the session task fed scripted frames through
// the real adapter and coverage engine (fake face finder, pose and
// embedder).
#include "worker/guided/guided_session.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "store/cameras.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "worker/cameras/cameras.h"
#include "worker/guided/guided_testing.h"
#include "worker/people/sample_api_testing.h"

namespace tavrel::worker {
namespace {

using namespace worker::testing;
using testkit::Eventually;

constexpr char kCam[] = "101";

class GuidedTest : public SampleApiTest {
 protected:
  void Configure(Config& c) override {
    SampleApiTest::Configure(c);
    if (hook_) c.guided_vision = vision_;
    if (speaker_) {
      c.guided_speaker = [this](const std::string& did, const std::string& lang, const std::string& text) {
        std::lock_guard lock(spoken_mu_);
        spoken_.push_back(did + "|" + lang + "|" + text);
        speaker_threads_.push_back(std::this_thread::get_id());
      };
    }
  }
  void SetUp() override {
    SampleApiTest::SetUp();
    // The kit's viewers carry no grant id; these carry their account's.
    mux_ = std::make_unique<httpserver::Mux>(
        httpserver::MuxOptions{
            .listener = "api",
            .viewer_check =
                [this](httpserver::ResponseWriter&, httpserver::Request& r) {
                  std::shared_ptr<const GrantView> view;
                  if (role_ == Role::kViewer) {
                    sharing::Grant g;
                    g.id = "grant-" + viewer_account_;
                    g.account_id = viewer_account_;
                    g.perms = viewer_perms_;
                    view = std::make_shared<const GrantView>(ViewerContext{&Store(), {}, &clock_}, g, "local", 0);
                  }
                  r.SetValue(Caller{role_, viewer_cameras_, Credential::kNone, view});
                  return true;
                }},
        ApiRoutes(worker_->ApiBindings()));
    PutMiCamera(kCam, "192.168.1.5", true);
    pid_ = Person();
  }

  ApiReply Start(const std::string& body, const std::string& pid = "") {
    return Call("POST", "/v1/people/" + (pid.empty() ? pid_ : pid) + "/guided", body);
  }
  // Starts on the camera and waits for the session task's first sleep.
  std::shared_ptr<GuidedSession> Started(const std::string& extra = "") {
    const ApiReply r = Start(R"({"did":"101")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.text;
    auto s = Running();
    if (s) clock_.WaitForSleepers(1);
    return s;
  }
  std::shared_ptr<GuidedSession> Running() { return worker_->guided().state().Running(); }
  void AsViewer(const std::string& account, std::vector<std::string> cameras = {kCam}) {
    role_ = Role::kViewer;
    viewer_account_ = account;
    viewer_cameras_ = std::move(cameras);
    viewer_perms_ = {"live", "people"};
  }
  // Runs fn and waits until the session task has handled one more round.
  template <typename Fn>
  void Round(GuidedSession& s, Fn fn) {
    const int64_t before = s.rounds.load();
    fn();
    ASSERT_TRUE(Eventually([&] { return s.rounds.load() > before; }));
  }
  void Tick(GuidedSession& s, int64_t ms = kGuidedTickMs) {
    clock_.WaitForSleepers(1);
    Round(s, [&] { clock_.Advance(base::Millis(ms)); });
  }
  void Play(GuidedSession& s, const vision::pipeline::WatchFrame& f) {
    Round(s, [&] { ASSERT_TRUE(vision_->Play(f)); });
  }
  // As the camera task would, also after the watch was stopped.
  void OfferFrameAndWait(GuidedSession& s, const vision::pipeline::WatchFrame& f) {
    Round(s, [&] { Guided::OfferFrame(s, f); });
  }
  std::vector<std::string> Spoken() {
    std::lock_guard lock(spoken_mu_);
    return spoken_;
  }

  bool hook_ = true;
  bool speaker_ = true;
  std::shared_ptr<FakeGuidedVision> vision_ = std::make_shared<FakeGuidedVision>();
  std::string pid_;
  std::mutex spoken_mu_;
  std::vector<std::string> spoken_;
  std::vector<std::thread::id> speaker_threads_;
};

TEST_F(GuidedTest, TheStartsChecksAnswerInTheirOrder) {
  store::UpdateCamera(Store(), kCam, {}, 1);
  PutMiCamera("102", "192.168.1.6", false);  // disabled
  struct Case {
    std::string what, pid, body;
    bool viewer;
    int status;
    std::string code, message;
  } cases[] = {
      {"no body", "", "", false, 415, "unsupported_media_type", ""},
      {"unknown key", "", R"({"did":"101","colour":"red"})", false, 422, "invalid_request", ""},
      {"negative track", "", R"({"did":"101","track_id":-1})", false, 422, "invalid_request", ""},
      {"malformed pid before lang", "per_nope", R"({"did":"101","lang":"fr"})", false, 404, "not_found",
       "no such person"},
      {"lang before both", "", R"({"lang":"fr","missing":true,"buckets":["face_front"]})", false, 422,
       "invalid_request", "lang must be en or vi"},
      {"both before unknown bucket", "", R"({"missing":true,"buckets":["face_up"]})", false, 422, "invalid_request",
       "give buckets or missing, not both"},
      {"unknown bucket before the person", "per_0000000000000000", R"({"buckets":["face_front","face_up"]})", false,
       422, "invalid_request", "unknown bucket face_up"},
      {"unknown person before did", "per_0000000000000000", R"({"did":"bad id!"})", false, 404, "not_found",
       "no such person"},
      {"malformed did", "", R"({"did":"bad id!"})", false, 422, "invalid_request", "did is malformed"},
      {"no did", "", R"({})", false, 422, "invalid_request", "did is malformed"},
      {"viewer without the camera", "", R"({"did":"102"})", true, 404, "not_found", "no such camera"},
      {"disabled camera", "", R"({"did":"102"})", false, 422, "invalid_request",
       "did is not an enabled camera of this mini PC"},
      {"unknown camera", "", R"({"did":"999"})", false, 422, "invalid_request",
       "did is not an enabled camera of this mini PC"},
  };
  for (const Case& c : cases) {
    role_ = Role::kOwner;
    if (c.viewer) AsViewer("acc1");
    const ApiReply r = Start(c.body, c.pid);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.what;
    }
    EXPECT_EQ(Running(), nullptr) << c.what;
  }
  EXPECT_FALSE(vision_->Watching());
}

TEST_F(GuidedTest, AnOfflineCameraAndAFailedWatchAnswer503AndKeepNothing) {
  mi_->SetReady(true);
  mi_->SetCameras({MiCamera(kCam, "192.168.1.5", true), MiCamera("103", "192.168.1.7", false)});
  worker_->cameras().RefreshCameras();
  for (const char* did : {kCam, "103"}) store::UpdateCamera(Store(), did, {.enabled = true}, 1);
  ApiReply r = Start(R"({"did":"103"})");
  ExpectError(r, 503, "camera_offline", "the camera is offline", "offline");

  vision_->fail = "analysis: camera not analysed";
  r = Start(R"({"did":"101"})");
  ExpectError(r, 503, "camera_offline", "the camera is not being analysed", "watch");
  EXPECT_EQ(Running(), nullptr);
  vision_->fail.clear();
  EXPECT_EQ(Start(R"({"did":"101"})").status, 201);
}

TEST_F(GuidedTest, TheStartReplyAndItsBuckets) {
  testkit::LogCapture logs;
  const ApiReply r = Start(R"({"did":"mihome:101","lang":"vi","buckets":["body_side","body_side","skeleton_side"],
                             "track_id":18446744073709551615})");
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string id = r.body["session_id"];
  EXPECT_TRUE(base::IsId(id, "gse_"));
  EXPECT_EQ(r.body["person_id"], pid_);
  EXPECT_EQ(r.body["did"], "101");
  EXPECT_EQ(r.body["lang"], "vi");
  EXPECT_EQ(r.body["limit_ms"], 240000);
  EXPECT_EQ(r.body["offer_after_ms"], 60000);
  EXPECT_EQ(r.body["face_px"], json::Parse(R"({"min":28,"good":40})"));
  EXPECT_EQ(r.body["profile_check"], false);
  EXPECT_EQ(r.body["expires_at"], clock_.NowMs() / 1000 + 180);
  EXPECT_EQ(r.body["events_url"], "/v1/guided/" + id + "/events");
  // One row per listed key, in table order, keys in their order.
  EXPECT_NE(r.text.find(R"("buckets":[{"key":"body_side","type":"body","need":2,"essential":false,"guide":"turn_side",)"
                        R"("cue":"turn_slowly"},{"key":"skeleton_side","type":"skeleton","need":2,"essential":false,)"
                        R"("guide":"turn_side","extra":true,"cue":"turn_slowly"}],)"),
            std::string::npos)
      << r.text;
  const auto started = logs.With({"guided enrollment started", id});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("target=18446744073709551615"), std::string::npos) << started[0];
  EXPECT_EQ(vision_->Watched(), "101");
  auto s = Running();
  ASSERT_NE(s, nullptr);
  std::lock_guard lock(s->mu);
  EXPECT_FALSE(s->last.empty());  // the first status is published at once
  EXPECT_EQ(s->m.config().target, std::numeric_limits<uint64_t>::max());
}

TEST_F(GuidedTest, BusyNamesTheRunningSessionToItsOwnerAndItsStarterOnly) {
  AsViewer("acc0");
  viewer_perms_ = {"live"};
  EXPECT_EQ(Start(R"({"did":"101"})").status, 403) << "a share without people";
  role_ = Role::kOwner;
  const std::string first = Start(R"({"did":"101"})").body["session_id"];
  ApiReply r = Start(R"({"did":"101"})");
  ExpectError(r, 409, "guided_busy", "a guided enrollment session is running on this mini PC", "owner");
  EXPECT_EQ(r.body["error"]["session_id"], first);
  AsViewer("acc1");
  r = Start(R"({"did":"101"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(r.body["error"].contains("session_id")) << r.text;

  EndAllGuided(worker_->guided().state(), clock_);
  r = Start(R"({"did":"101"})");
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string by_viewer = r.body["session_id"];
  EXPECT_EQ(Running()->viewer, "grant-acc1");
  r = Start(R"({"did":"101"})");
  EXPECT_EQ(r.body["error"]["session_id"], by_viewer) << "the same viewer";
  AsViewer("acc2");
  r = Start(R"({"did":"101"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_FALSE(r.body["error"].contains("session_id")) << "another viewer";
  role_ = Role::kOwner;
  EXPECT_EQ(Start(R"({"did":"101"})").body["error"]["session_id"], by_viewer) << "the owner";
}

TEST_F(GuidedTest, MissingCollectsWhatTheSamplesLackAndRefusesWhenNothingIs) {
  const auto add = [&](const std::string& type, int step, const std::string& label, int n, int from = 0) {
    for (int i = from; i < from + n; ++i) {
      const std::string comment = type == "face" ? "vec=p0-" + std::to_string(i) : type + label + std::to_string(i);
      G().AddSample(pid_, type, ScriptedJpeg(comment), "guided", "",
                    gallery::GuidedLabel{.session = "gse_0000000000000000", .step = step, .label = label, .view = ""});
    }
  };
  // Accepted faces of each head turn; pending bodies and skeletons count.
  add("face", 1, "straight", 4, 0);
  add("face", 3, "left", 2, 4);
  add("face", 4, "right", 2, 6);
  const std::string job = Call("POST", "/v1/people/" + pid_ + "/enrollments").body.value("id", "");
  ASSERT_EQ(WaitJob(job).accepted, 8);
  add("body", 2, "front", 2);
  add("body", 5, "side", 2);
  add("skeleton", 7, "front", 2);
  add("skeleton", 8, "side", 2);
  ApiReply r = Start(R"({"did":"101","missing":true})");
  ASSERT_EQ(r.status, 201) << r.text;
  std::vector<std::string> keys;
  for (const auto& b : r.body["buckets"]) keys.push_back(b["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"body_back", "skeleton_back"}));
  EXPECT_EQ(r.body["profile_check"], true);
  EndAllGuided(worker_->guided().state(), clock_);

  add("body", 6, "back", 2);
  add("skeleton", 9, "back", 2);
  r = Start(R"({"did":"101","missing":true})");
  ExpectError(r, 409, "nothing_missing", "every angle is covered already", r.text);
  EXPECT_EQ(Running(), nullptr);
}

TEST_F(GuidedTest, ExpiresBetween180And180Point5SecondsWithoutAStream) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 359; ++i) Tick(*s);  // 179.5 s
  EXPECT_EQ(Running(), s);
  Tick(*s);  // 180 s
  EXPECT_EQ(Running(), nullptr);
  EXPECT_TRUE(s->done.Fired());
  std::lock_guard lock(s->mu);
  EXPECT_EQ(json::Parse(s->end_msg)["reason"], "expired");
}

TEST_F(GuidedTest, AnOpenStreamKeepsTheSessionAndStillGetsRefreshes) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  auto sub = std::make_shared<GuidedSubscriber>();
  {
    std::lock_guard lock(s->mu);
    s->subs.insert(sub);
  }
  for (int i = 0; i < 400; ++i) Tick(*s);  // 200 s
  EXPECT_EQ(Running(), s);
  EXPECT_GT(sub->Size(), 0u);
  {
    std::lock_guard lock(s->mu);
    s->subs.clear();
  }
  // The last activity was the last tick with the stream open.
  for (int i = 0; i < 359; ++i) Tick(*s);
  EXPECT_EQ(Running(), s);
  Tick(*s);
  EXPECT_EQ(Running(), nullptr);
}

TEST_F(GuidedTest, FramesWithoutHdAreHeldOneSecondThenThreeAfterAnHdFrame) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  const int64_t t0 = clock_.NowMs();
  const auto seen = [&] {
    std::lock_guard lock(s->mu);
    return std::pair(s->last_seen - t0, s->no_hd);
  };
  // Before any HD picture: held for 1 s from the first SD-only frame.
  for (int64_t t = 0; t < 1'000; t += 200) Play(*s, PersonFrame(t0 + t, false));
  EXPECT_EQ(seen(), std::pair(int64_t(-t0), int64_t(5)));
  Play(*s, PersonFrame(t0 + 1'000, false));
  EXPECT_EQ(seen(), std::pair(int64_t(1'000), int64_t(5)));
  // A frame without anybody is never held.
  Play(*s, PersonFrame(t0 + 1'200, false, 0, false));
  EXPECT_EQ(seen(), std::pair(int64_t(1'200), int64_t(5)));
  // After an HD frame: 3 s.
  Play(*s, PersonFrame(t0 + 1'400, true));
  EXPECT_EQ(seen().first, 1'400);
  for (int64_t t = 1'600; t < 4'400; t += 200) Play(*s, PersonFrame(t0 + t, false));
  EXPECT_EQ(seen(), std::pair(int64_t(1'400), int64_t(19)));
  Play(*s, PersonFrame(t0 + 4'400, false));
  EXPECT_EQ(seen(), std::pair(int64_t(4'400), int64_t(19)));
}

TEST(GuidedDueTest, PacingByDegradeLevel) {
  struct Step {
    int64_t frame;
    int degrade;
    bool due;
    int64_t next_due;
  } steps[] = {
      {1'000, 1, true, 1'400},                            // the first frame starts the schedule
      {1'100, 1, false, 1'400},                           // early
      {1'200, 1, false, 1'400}, {1'290, 1, true, 1'800},  // 110 ms before due: within 0.3 x 400
      {1'679, 1, false, 1'800}, {1'680, 1, true, 2'200}, {2'200, 0, true, 2'400},  // level 0: 200 ms
      {2'339, 0, false, 2'400}, {2'340, 0, true, 2'600}, {2'600, 2, true, 3'600},  // level 2 and above: 1 s
      {3'299, 3, false, 3'600}, {5'000, 2, true, 6'000},  // after a gap the schedule restarts from the frame
  };
  int64_t due = 0;
  for (const Step& st : steps) {
    EXPECT_EQ(GuidedDue(due, st.frame, st.degrade), st.due) << st.frame;
    EXPECT_EQ(due, st.next_due) << st.frame;
  }
}

TEST_F(GuidedTest, AtDegradeOneFramesAreAnalysedAboutEvery400Ms) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  const int64_t t0 = clock_.NowMs();
  std::vector<int64_t> taken;
  // 100 ms apart, except one 290 ms after the first taken: 110 ms early.
  for (int64_t t : {0, 100, 200, 290, 400, 500, 600, 700, 800, 900, 1'000, 1'100}) {
    Play(*s, PersonFrame(t0 + t, true, 1));
    std::lock_guard lock(s->mu);
    if (taken.empty() || taken.back() != s->last_seen - t0) taken.push_back(s->last_seen - t0);
  }
  EXPECT_EQ(taken, (std::vector<int64_t>{0, 290, 700, 1'100}));
}

TEST_F(GuidedTest, TheSpeakerHearsEachNewCueAtMostEveryFourSecondsOnItsOwnTask) {
  auto s = Started(R"(,"lang":"vi")");
  ASSERT_NE(s, nullptr);
  Guided& g = worker_->guided();
  const int64_t t0 = clock_.NowMs();
  struct Say {
    int64_t at;
    std::string cue;
    bool blocked;
    size_t spoken;
  } says[] = {
      {0, "look_at_camera", false, 1},
      {1'000, "turn_slowly", false, 1},     // within 4 s
      {5'000, "look_at_camera", false, 1},  // the cue said last
      {5'000, "turn_slowly", true, 1},      // blocked
      {5'000, "turn_slowly", false, 2},
      {9'000, "", false, 3},  // an empty cue after a spoken one
      {20'000, "", false, 3},
  };
  for (const Say& say : says) {
    guided::CoverageStatus st;
    st.cue = say.cue;
    st.blocked = say.blocked;
    {
      std::lock_guard lock(s->mu);
      g.SpeakGuided(*s, t0 + say.at, st);
    }
    ASSERT_TRUE(Eventually([&] { return Spoken().size() >= say.spoken; })) << say.at;
    EXPECT_EQ(Spoken().size(), say.spoken) << say.at;
  }
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"101|vi|look_at_camera", "101|vi|turn_slowly", "101|vi|"}));
  std::lock_guard lock(spoken_mu_);
  for (const auto& id : speaker_threads_) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(GuidedTest, AnalysedFramesReachTheSpeaker) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  Play(*s, PersonFrame(clock_.NowMs()));
  ASSERT_TRUE(Eventually([&] { return !Spoken().empty(); }));
  EXPECT_EQ(Spoken()[0].rfind("101|en|", 0), 0u) << Spoken()[0];
}

class GuidedQuietTest : public GuidedTest {
 protected:
  GuidedQuietTest() { speaker_ = false; }
};

TEST_F(GuidedQuietTest, WithoutASpeakerHookNoCueIsHandedOver) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  const int64_t t0 = clock_.NowMs();
  for (int64_t t = 0; t < 10'000; t += 250) Play(*s, PersonFrame(t0 + t));
  std::lock_guard lock(s->mu);
  EXPECT_GT(s->totals, 0);
  EXPECT_EQ(s->said, "");
  EXPECT_EQ(s->said_at, 0);
}

class GuidedStackTest : public GuidedTest {
 protected:
  GuidedStackTest() { hook_ = false; }
};

TEST_F(GuidedStackTest, WithoutModelsTheStartAnswersUnavailableWithTheReason) {
  const std::string why = worker_->recognition().VisionWhy();
  ASSERT_FALSE(why.empty());
  const ApiReply r = Start(R"({"did":"101"})");
  ExpectError(r, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC", "no models");
  EXPECT_EQ(r.body["error"]["reason"], why);
  EXPECT_EQ(worker_->guided().GuidedVisionFor().reason, why);
}

TEST_F(GuidedTest, AGalleryJobWaitsWhileASessionRunsAndGoesOnAfter300Seconds) {
  for (int i = 0; i < 2; ++i) UploadedId(pid_, "vec=p1-" + std::to_string(i));
  auto s = Started();
  ASSERT_NE(s, nullptr);
  const std::string job = Call("POST", "/v1/people/" + pid_ + "/enrollments").body.value("id", "");
  ASSERT_FALSE(job.empty());
  // The runner did its first item and waits in the yield, beside the session task.
  clock_.WaitForSleepers(2);
  EXPECT_EQ(G().GetJob(job).done, 1);
  // Ticks keep the session alive up to the yield's limit (an open stream).
  auto sub = std::make_shared<GuidedSubscriber>();
  {
    std::lock_guard lock(s->mu);
    s->subs.insert(sub);
  }
  for (int i = 0; i < 599; ++i) {
    clock_.WaitForSleepers(2);
    Round(*s, [&] { clock_.Advance(base::Millis(kGuidedTickMs)); });
  }
  EXPECT_EQ(G().GetJob(job).done, 1);  // 299.5 s
  clock_.WaitForSleepers(2);
  Round(*s, [&] { clock_.Advance(base::Millis(kGuidedTickMs)); });
  // The second item is done; its yield waits again while the session runs.
  ASSERT_TRUE(Eventually([&] { return G().GetJob(job).done == 2; }));
  clock_.WaitForSleepers(2);
  EXPECT_EQ(Running(), s);
  EXPECT_FALSE(G().GetJob(job).Finished());
  worker_->guided().End(*s, "canceled");
  clock_.Advance(base::Millis(kGuidedYieldStepMs));
  EXPECT_EQ(WaitJob(job).state, "completed");
}

TEST_F(GuidedTest, TheYieldReturnsOnceTheSessionEnds) {
  auto s = Started();
  ASSERT_NE(s, nullptr);
  std::atomic<bool> back = false;
  std::jthread runner([&] {
    GuidedYield(worker_->guided().state(), clock_, {});
    back = true;
  });
  clock_.WaitForSleepers(2);
  worker_->guided().End(*s, "canceled");
  clock_.Advance(base::Millis(kGuidedYieldStepMs));
  runner.join();
  EXPECT_TRUE(back);
  EXPECT_FALSE(GuidedActive(worker_->guided().state()));
}

TEST_F(GuidedTest, EndRunsOnceStopsTheWatchOnceAndClosesTheStreams) {
  testkit::LogCapture logs;
  auto s = Started();
  ASSERT_NE(s, nullptr);
  auto sub = std::make_shared<GuidedSubscriber>();
  {
    std::lock_guard lock(s->mu);
    s->subs.insert(sub);
  }
  std::vector<std::jthread> enders;
  for (int i = 0; i < 4; ++i) {
    enders.emplace_back([&, i] {
      if (i == 0)
        worker_->guided().End(*s, "finished", "job_0123456789abcdef");
      else
        EndAllGuided(worker_->guided().state(), clock_);
    });
  }
  enders.clear();
  worker_->guided().End(*s, "expired");
  EXPECT_EQ(vision_->stops.load(), 1);
  EXPECT_FALSE(vision_->Watching());
  EXPECT_TRUE(s->done.Fired());
  EXPECT_EQ(Running(), nullptr);
  const auto ended = logs.With({"guided enrollment ended", s->id});
  ASSERT_EQ(ended.size(), 1u);
  std::lock_guard lock(s->mu);
  const json::Json end = json::Parse(s->end_msg);
  EXPECT_TRUE(
      end == json::Parse(R"({"session_id":")" + s->id + R"(","reason":"finished","job_id":"job_0123456789abcdef"})") ||
      end == json::Parse(R"({"session_id":")" + s->id + R"(","reason":"canceled"})"))
      << s->end_msg;
  EXPECT_NE(ended[0].find("reason=" + std::string(end["reason"])), std::string::npos) << ended[0];
  for (const char* key :
       {"statuses=", "elapsed_s=0", "coverage=", "skipped=", "reasons=", "refused_faces=0", "refound=", "no_hd=0"}) {
    EXPECT_NE(ended[0].find(key), std::string::npos) << key << " in " << ended[0];
  }
  EXPECT_TRUE(s->m.Captures().empty());
}

TEST(GuidedPublishTest, SubscribersKeepTheNewestEightAndTheLastStatusStays) {
  GuidedSession s;
  s.id = "gse_00000000000000aa";
  s.active = 1'000'000;
  auto slow = std::make_shared<GuidedSubscriber>(), quick = std::make_shared<GuidedSubscriber>();
  s.subs = {slow, quick};
  guided::CoverageStatus st;
  for (int i = 0; i < 12; ++i) {
    st.elapsed_ms = i;
    PublishLocked(s, 2'000'000 + i, st);
    if (i < 3) {
      EXPECT_TRUE(quick->Pop());
    }
  }
  EXPECT_EQ(s.pub_at, 2'000'011);
  const json::Json last = json::Parse(s.last);
  EXPECT_EQ(last["elapsed_ms"], 11);
  EXPECT_EQ(last["session_id"], s.id);
  EXPECT_EQ(last["expires_at"], 1'180);
  ASSERT_EQ(slow->Size(), GuidedSubscriber::kCapacity);
  EXPECT_EQ(json::Parse(*slow->Pop())["elapsed_ms"], 4);  // the oldest four were dropped
  EXPECT_EQ(quick->Size(), 8u);
  RepublishLocked(s, 3'000'000);
  EXPECT_EQ(s.pub_at, 3'000'000);
  EXPECT_EQ(slow->Size(), 8u);
}

TEST(GuidedLogTest, StatusLinesAtChangesCapturesAndEveryFiveSeconds) {
  testkit::LogCapture logs;
  GuidedSession s;
  s.id = "gse_00000000000000bb";
  s.log_at = 1'000'000;
  guided::CoverageStatus st;
  st.state = "collecting", st.cue = "look_at_camera", st.guide = "look_at_camera";
  struct Step {
    int64_t at;
    std::string_view cue, reason, took;
    int analysed;  // frames before the step
    bool line, fps;
  } steps[] = {
      {1'000'100, "look_at_camera", "", "", 0, true, false},            // the first
      {1'000'600, "look_at_camera", "", "", 3, false, false},           // nothing new
      {1'001'000, "look_at_camera", "", "face_front", 0, true, false},  // a capture
      {1'002'000, "turn_slowly", "", "", 0, true, false},               // a cue change
      {1'003'000, "turn_slowly", "too_far", "", 2, true, false},        // a reason change
      {1'004'900, "turn_slowly", "too_far", "", 5, false, false},
      {1'005'000, "turn_slowly", "too_far", "", 0, true, true},  // 5 s
      {1'009'000, "turn_slowly", "too_far", "", 0, false, false},
      {1'010'000, "look_at_camera", "", "", 0, true, true},  // a change at 5 s: with fps
  };
  size_t lines = 0;
  for (const Step& step : steps) {
    st.cue = step.cue, st.reason = step.reason, st.took = step.took;
    s.analysed += step.analysed;
    LogGuided(s, nullptr, step.at, st, nullptr);
    const auto got = logs.With({"guided status"});
    ASSERT_EQ(got.size(), lines + (step.line ? 1 : 0)) << step.at;
    if (!step.line) continue;
    lines = got.size();
    EXPECT_EQ(got.back().find("fps=") != std::string::npos, step.fps) << got.back();
  }
  EXPECT_EQ(s.totals, 9);
  EXPECT_EQ(s.reasons[""], 5);
  EXPECT_EQ(s.reasons["too_far"], 4);
  const auto fives = logs.With({"guided status", "fps="});
  ASSERT_EQ(fives.size(), 2u);
  // 10 frames over the 5 s from 1'000'000 to 1'005'000.
  EXPECT_NE(fives[0].find("fps=2 progress=0 no_hd=0"), std::string::npos) << fives[0];
  const std::string first = logs.With({"guided status"}).at(0);
  EXPECT_NE(first.find("session_id=gse_00000000000000bb state=collecting cue=look_at_camera guide=look_at_camera "
                       "reason=\"\" blocked=false people=0 target=\"\""),
            std::string::npos)
      << first;
}

TEST_F(GuidedTest, AWholeSessionLogsNoPictureEmbeddingOrName) {
  testkit::LogCapture logs;
  auto s = Started();
  ASSERT_NE(s, nullptr);
  const int64_t t0 = clock_.NowMs();
  // The person looks at the camera and then turns the head, but never the
  // body: the engine gives up on the rest and the watch is stopped.
  int frames = 0;
  for (; frames < 200 && vision_->Watching(); ++frames) {
    vision_->face_yaw = frames < 40 ? 0.0f : 30.0f;
    Play(*s, PersonFrame(t0 + 250 * (frames + 1)));
  }
  EXPECT_LT(frames, 200);
  EXPECT_EQ(vision_->stops.load(), 1);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(json::Parse(s->last)["state"], "done");
    ASSERT_FALSE(s->m.Captures().empty());
  }
  // Frames that still come are not analysed.
  const auto last_seen = [&] {
    std::lock_guard lock(s->mu);
    return s->last_seen;
  };
  const int64_t seen = last_seen();
  OfferFrameAndWait(*s, PersonFrame(t0 + 250 * (frames + 1)));
  EXPECT_EQ(last_seen(), seen);
  worker_->guided().End(*s, "canceled");
  const auto lines = logs.Lines();
  ASSERT_FALSE(logs.With({"guided status", "took="}).empty());
  const auto framed = logs.With({"guided status", "persons=1", "detections=1", "hd=true", "degrade=0"});
  ASSERT_FALSE(framed.empty());
  EXPECT_NE(framed[0].find("face_px="), std::string::npos) << framed[0];
  EXPECT_NE(framed[0].find("kp_torso="), std::string::npos) << framed[0];
  ASSERT_EQ(logs.With({"guided enrollment ended"}).size(), 1u);
  for (const auto& line : lines) {
    for (const char* bad : {"Zelda", "Quux", "/9j/", "\xff\xd8", "embedding", "0.04,"}) {
      EXPECT_EQ(line.find(bad), std::string::npos) << bad << " in " << line;
    }
  }
}

}  // namespace
}  // namespace tavrel::worker
