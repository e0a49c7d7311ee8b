#include "worker/liveview/playback_sessions.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "live/test_helpers.h"
#include "recording/manager_testing.h"
#include "recording/player_testing.h"
#include "store/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/liveview/playback_testing.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kT0 = 1'767'200'000'000;
constexpr char kOwner[] = "";

class PlaybackTest : public recording::testing::ManagerFixture {
 protected:
  PlaybackTest()
      : rec_(std::make_shared<recording::Manager>(MakeConfig())),
        rtc_(live::testing::LoopbackRtcOptions(base::SystemClock())) {
    store::SyncCameras(*store_, {{.did = "cam1", .name = "A"}, {.did = "cam2", .name = "B"}}, 1);
    store::UpdateCamera(*store_, "cam1", {.enabled = true}, 1);
    recording::testing::PutSegment(*store_, data(), "cam1", "hd", kT0, 50, 25);
    pb_ = std::make_unique<Playbacks>(PlaybackOptions{
        store_.get(), &pc_, [this] { return recording_on_ ? rec_ : nullptr; }, &rtc_, {}});
    routes_ = std::make_unique<testing::PlaybackRoutes>(*pb_, *store_, clock_);
  }
  ~PlaybackTest() override {
    pb_.reset();
    rtc_.Close();
    rec_->Close();
  }

  Caller CallerOf(const std::string& who) { return routes_->CallerOf(who); }
  ApiReply Call(const std::string& who, const std::string& method, const std::string& target,
                const std::string& body = "") {
    return routes_->Call(who, method, target, body);
  }
  // Creates from kT0 for who; the reply.
  ApiReply Create(const std::string& who, const std::string& extra = "") {
    return Call(who, "POST", "/v1/playback/sessions",
                R"({"did":"cam1","start_ms":)" + std::to_string(kT0) + extra + "}");
  }

  std::shared_ptr<recording::Manager> rec_;
  live::RtcEngine rtc_;
  live::testing::StepClock pc_;
  std::atomic<bool> recording_on_{true};
  std::unique_ptr<Playbacks> pb_;
  std::unique_ptr<testing::PlaybackRoutes> routes_;
};

TEST_F(PlaybackTest, CreationRefusesBadBodiesWithTheirTexts) {
  const std::string t = std::to_string(kT0);
  struct Case {
    std::string who, body;
    int status;
    std::string code, message;  // message empty: the body reader's own text
  } cases[] = {
      {kOwner, R"({"did":"cam1"})", 422, "invalid_request", "did and start_ms are required"},
      {kOwner, R"({"did":"cam1","start_ms":-1})", 422, "invalid_request", "did and start_ms are required"},
      {kOwner, R"({"did":"no such id!","start_ms":)" + t + "}", 422, "invalid_request",
       "did and start_ms are required"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"speed":3})", 422, "invalid_request", "speed is 1, 2, 4 or 8"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"speed":-4294967295})", 422, "invalid_request",
       "speed is 1, 2, 4 or 8"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"prefer":"event"})", 422, "invalid_request",
       "prefer is clip or loop"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"mid":"0"})", 422, "invalid_request",
       "mid names a video m-line of sdp"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"sdp":"v=0","mid":"01234567890123456"})", 422,
       "invalid_request", "mid names a video m-line of sdp"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"volume":1})", 422, "invalid_request", ""},
      {kOwner, R"({"did":"cam9","start_ms":)" + t + "}", 404, "not_found", "no such camera"},
      {kOwner, R"({"did":"cam2","start_ms":)" + t + "}", 404, "not_found", "no such camera"},  // disabled
      {"noplay", R"({"did":"cam1","start_ms":)" + t + "}", 403, "forbidden", "this share does not include playback"},
      {kOwner, R"({"did":"cam1","start_ms":)" + std::to_string(kT0 + 2'000) + "}", 404, "no_video",
       "nothing is recorded at or after start_ms"},
      {kOwner, R"({"did":"cam1","start_ms":)" + t + R"(,"sdp":"v=0 not an offer"})", 422, "invalid_request", ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.who, "POST", "/v1/playback/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.text;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.body << " " << r.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body["error"]["message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(pb_->Count(), 0u);
  recording_on_ = false;
  auto off = Create(kOwner);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body["error"]["message"], "recording is off on this mini PC");
  recording_on_ = true;
  // Refusals gave back every place they reserved.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Create(kOwner).status, 201);
}

TEST_F(PlaybackTest, ACreatedSessionAnswersInNormalFormAndIsSteered) {
  auto r = Call(kOwner, "POST", "/v1/playback/sessions",
                R"({"did":"mihome:cam1","start_ms":)" + std::to_string(kT0 + 100) + R"(,"speed":2})");
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string id = r.body["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("pb_[0-9a-f]{24}"))) << id;
  EXPECT_EQ(r.body, json::Json({{"id", id}, {"did", "cam1"}, {"position_ms", kT0 + 100}, {"speed", 2},
                                {"paused", false}, {"state", "playing"}, {"source", ""},
                                {"channel", "playback:" + id}}));
  const std::string path = "/v1/playback/sessions/" + id;
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"speed":3,"paused":true})", 422, "speed is 1, 2, 4 or 8"},
      {R"({"start_ms":-1,"paused":true})", 422, "start_ms is Unix milliseconds"},
      {R"({"start_ms":)" + std::to_string(kT0 + 5'000) + R"(,"speed":4,"paused":true})", 404,
       "nothing is recorded at that time"},
      {R"({"paused":true,"loop":1})", 422, ""},
  };
  for (const auto& c : cases) {
    auto bad = Call(kOwner, "PATCH", path, c.body);
    EXPECT_EQ(bad.status, c.status) << c.body << bad.text;
    if (!c.message.empty()) {
      EXPECT_EQ(bad.body["error"]["message"], c.message) << c.body;
    }
  }
  auto unchanged = Call(kOwner, "GET", path);
  EXPECT_EQ(unchanged.body["speed"], 2);
  EXPECT_EQ(unchanged.body["paused"], false);
  EXPECT_EQ(unchanged.body["position_ms"], kT0 + 100);

  auto ok = Call(kOwner, "PATCH", path, R"({"start_ms":)" + std::to_string(kT0 + 1'000) + R"(,"speed":4,"paused":true})");
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["speed"], 4);
  EXPECT_EQ(ok.body["paused"], true);
  EXPECT_EQ(ok.body["state"], "paused");
  EXPECT_EQ(ok.body["position_ms"], kT0 + 1'000);

  EXPECT_EQ(Call(kOwner, "DELETE", path).status, 204);
  EXPECT_EQ(Call(kOwner, "DELETE", path).status, 404);
  EXPECT_EQ(Call(kOwner, "GET", path).status, 404);
}

TEST_F(PlaybackTest, OnlyTheCreatingAccountSeesASession) {
  const std::string owners = Create(kOwner).body["id"];
  const std::string annas = Create("anna").body["id"];
  struct Case {
    std::string who, id;
    bool visible;
  } cases[] = {
      {kOwner, owners, true}, {"anna", owners, false}, {"anna", annas, true},
      {kOwner, annas, false}, {"bert", annas, false},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "PATCH"}) {
      auto r = Call(c.who, method, "/v1/playback/sessions/" + c.id, method == std::string("PATCH") ? "{}" : "");
      EXPECT_EQ(r.status, c.visible ? 200 : 404) << method << " " << c.who << " " << c.id;
      if (!c.visible) {
        EXPECT_EQ(r.body["error"]["message"], "no such playback session");
      }
    }
  }
  // Another device of anna's account is anna; a stranger cannot end it.
  EXPECT_EQ(Call("bert", "DELETE", "/v1/playback/sessions/" + annas).status, 404);
  EXPECT_EQ(Call("anna", "DELETE", "/v1/playback/sessions/" + annas).status, 204);
  EXPECT_EQ(Call("anna", "GET", "/v1/playback/sessions/x").status, 404);
}

TEST_F(PlaybackTest, FourPlacesAtMostTwoPerAccountAndTheLastForTheOwner) {
  struct Step {
    std::string who;
    int status;
  } steps[] = {{"anna", 201}, {"anna", 201}, {"anna", 409},  // two per account
               {"bert", 201}, {"bert", 409},                 // the fourth place is the owner's
               {kOwner, 201}, {kOwner, 409}};                // four in all
  std::vector<std::string> ids;
  for (const auto& s : steps) {
    auto r = Create(s.who);
    EXPECT_EQ(r.status, s.status) << s.who << " " << r.text;
    if (r.status == 201) ids.push_back(r.body["id"]);
    if (r.status == 409) {
      EXPECT_EQ(r.body["error"]["message"], "too many playback sessions; close one first");
    }
  }
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(Call(kOwner, "DELETE", "/v1/playback/sessions/" + ids.back()).status, 204);
  EXPECT_EQ(Create(kOwner).status, 201) << "a deleted session frees its place";
}

TEST_F(PlaybackTest, ConcurrentCreationsNeverMakeAFifthSession) {
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto reply = routes_->Concurrent("POST", "/v1/playback/sessions",
                                       R"({"did":"cam1","start_ms":)" + std::to_string(kT0) + "}");
      if (reply.status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 4);
  EXPECT_EQ(pb_->Count(), 4u);
}

TEST_F(PlaybackTest, AnUnwatchedSessionEndsOnItsTwentyFourthTick) {
  const std::string path = "/v1/playback/sessions/" + Create(kOwner).body["id"].get<std::string>();
  for (size_t tick = 1; tick <= 24; ++tick) {
    ASSERT_EQ(pc_.WaitSleeps(tick).size(), tick);
    ASSERT_EQ(pc_.WaitSleeps(tick).back(), Playbacks::kTick);
    EXPECT_EQ(Call(kOwner, "GET", path).status, 200) << "before tick " << tick;
    pc_.Advance(Playbacks::kTick);
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return pb_->Count() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(Call(kOwner, "GET", path).status, 404);
}

TEST_F(PlaybackTest, TheEngineHookServesOnlyTheCreatorsSessions) {
  const std::string owners = Create(kOwner).body["id"];
  const std::string annas = Create("anna").body["id"];
  auto open = [&](const std::string& who) {
    live::SessionOptions o;
    const Caller c = CallerOf(who);
    o.owner = who.empty();
    o.tag = std::const_pointer_cast<GrantView>(c.view);
    return rtc_.OpenSession(Offer(1), std::move(o));
  };
  auto owner_session = open(kOwner), anna_session = open("anna"), bert_session = open("bert");
  EXPECT_EQ(pb_->Stream(owners, *owner_session).did, "cam1");
  EXPECT_EQ(pb_->Stream(annas, *anna_session).did, "cam1");
  for (auto [id, s] : {std::pair{owners, anna_session}, {annas, owner_session}, {annas, bert_session},
                       {std::string("pb_000000000000000000000000"), owner_session}}) {
    EXPECT_THROW(pb_->Stream(id, *s), Error) << id;
  }
  for (auto& s : {owner_session, anna_session, bert_session}) s->Close();
}

TEST_F(PlaybackTest, AnOwnWebRtcSessionPlaysOneCameraAndClosesWithTheSession) {
  auto r = Create(kOwner, R"(,"sdp":)" + json::Json(Offer(1)).dump() + R"(,"mid":"0")");
  ASSERT_EQ(r.status, 201) << r.text;
  EXPECT_TRUE(r.body.contains("sdp"));
  ASSERT_EQ(r.body["slots"].size(), 1u);
  EXPECT_EQ(r.body["slots"][0]["did"], "cam1");
  const std::string path = "/v1/playback/sessions/" + r.body["id"].get<std::string>();
  EXPECT_FALSE(Call(kOwner, "GET", path).body.contains("sdp"));
  // A mid that is not a video m-line: the engine's refusal, and the place
  // is given back.
  auto bad = Create(kOwner, R"(,"sdp":)" + json::Json(Offer(1)).dump() + R"(,"mid":"7")");
  EXPECT_EQ(bad.status, 422) << bad.text;
  EXPECT_EQ(pb_->Count(), 1u);
  // Shutdown closes every session first, each exactly once.
  std::thread del([&] { Call(kOwner, "DELETE", path); });
  pb_->CloseAll();
  del.join();
  EXPECT_EQ(pb_->Count(), 0u);
  EXPECT_EQ(Call(kOwner, "GET", path).status, 404);
}

}  // namespace
}  // namespace tavrel::worker
