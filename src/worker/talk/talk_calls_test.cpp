// The talk routes on a worker whose engine listens on loopback, with live
// sessions opened from offers written here (no viewer connects) and a
// fake-provider camera whose speaker records what it gets: refused
// bodies, who may talk, replacement and take-over with the states
// published, updates, the speaker's failures and the ends of a call.
#include "worker/talk/talk_calls.h"

#include <gtest/gtest.h>

#include <future>

#include "provider/errors.h"
#include "worker/cameras/camera_talk.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/task_group.h"
#include "worker/liveview/live_view.h"
#include "worker/ptz/ptz_testing.h"

namespace tavrel::worker {
namespace {

// The session's offer again, now sending audio on its audio m-line "1".
std::string TalkOffer() {
  std::string s = Offer(1);
  s.replace(s.rfind("a=recvonly"), 10, "a=sendrecv");
  return s;
}

class TalkCallsTest : public CameraApiTest {
 protected:
  void SetUp() override {
    CameraApiTest::SetUp();
    viewer_perms_ = {"live", "alerts"};
    viewer_cameras_ = {"101"};
    mi_->SetReady(true);
    mi_->SetClock(&clock_);
    PutMiCamera("101", "192.168.1.5", true);
    provider::Capabilities caps;
    caps.talk = provider::Talk{"half", {"pcma"}};
    mi_->SetCapabilities(caps);
    hub_cameras_ = std::make_unique<CameraTalk>(worker_->cameras(), worker_->store(),
                                                [this](const std::string& id, const GrantView* asker) {
                                                  return worker_->liveview().LiveOrRelaySession(id, asker);
                                                });
    talk_ = std::make_unique<TalkCalls>(TalkOptions{&worker_->store(), hub_cameras_.get(), &clock_, &tasks_,
                                                    [this](const std::string& did, const json::Json& state) {
                                                      std::lock_guard lock(mu_);
                                                      EXPECT_EQ(did, "101");
                                                      states_.push_back(state);
                                                    },
                                                    nullptr});
    RouteBindings b;
    talk_->BindRoutes(b);
    const RouteBindings hub = worker_->ApiBindings();
    b.Bind("POST", "/v1/live/sessions", *hub.Find("POST /v1/live/sessions"));
    b.Bind("DELETE", "/v1/live/sessions/{id}", *hub.Find("DELETE /v1/live/sessions/{id}"));
    talk_mux_ = GatedMux(b);
  }
  void TearDown() override {
    talk_->Close();
    tasks_.Stop();
    tasks_.Join();
    worker_->liveview().CloseLiveSessions("closed");
    if (sub_.unsubscribe) sub_.unsubscribe();
  }

  ApiReply Talk(const std::string& method, const std::string& target, const std::string& body = "") {
    return ServeOn(*talk_mux_, method, target, body);
  }
  // A live session of the current party.
  std::string Session() {
    auto r = Talk("POST", "/v1/live/sessions", json::Json({{"sdp", Offer(1)}, {"tracks", json::Json::array()}}).dump());
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
  ApiReply Start(const std::string& session, json::Json extra = json::Json::object()) {
    json::Json body = {{"session", session}, {"sdp", TalkOffer()}, {"mid", "1"}};
    body.update(extra);
    return Talk("POST", "/v1/cameras/101/talk", body.dump());
  }
  // The camera's connection is up.
  void Connect() {
    mi_->SetDial([](std::stop_token) { return VideoProducer(); });
    stream_ = worker_->cameras().Source("101", "hd");
    sub_ = stream_->Subscribe([](const live::Frame&) {}, false);
    ASSERT_TRUE(WaitUntil([&] { return worker_->cameras().RunningStream("101") != nullptr; }));
  }
  std::vector<json::Json> States() {
    std::lock_guard lock(mu_);
    return states_;
  }
  void AsViewer(const std::string& account) {
    role_ = Role::kViewer;
    viewer_account_ = account;
  }
  void AsOwner() { role_ = Role::kOwner; }

  TaskGroup tasks_;
  std::unique_ptr<CameraTalk> hub_cameras_;  // the hub's side, as the worker gives it
  std::unique_ptr<TalkCalls> talk_;
  std::unique_ptr<httpserver::Mux> talk_mux_;
  std::shared_ptr<live::Stream> stream_;
  live::Subscription sub_;
  std::mutex mu_;
  std::vector<json::Json> states_;
};

TEST_F(TalkCallsTest, BodiesAreRefusedBeforeTheCameraIsLookedUp) {
  const std::string unknown = "/v1/cameras/999/talk";
  struct Case {
    std::string name, body;
    int status;
  };
  const json::Json sdp = {{"sdp", "v=0"}, {"mid", "1"}};
  const std::vector<Case> cases = {
      {"Empty", "", 415},
      {"NeitherSdpNorChannel", R"({"mid":"1"})", 422},
      {"SdpAndChannel", R"({"sdp":"v=0","channel":true,"mid":"1"})", 422},
      {"NoMid", R"({"sdp":"v=0"})", 422},
      {"MidOf33Bytes", json::Json({{"channel", true}, {"mid", std::string(33, 'm')}}).dump(), 422},
      {"ModeAuto", R"({"sdp":"v=0","mid":"1","mode":"auto"})", 422},
      {"UnknownMember", R"({"sdp":"v=0","mid":"1","speed":1})", 422},
      {"Over256KiB", json::Json({{"sdp", std::string(262'144, 'v')}, {"mid", "1"}}).dump().substr(0, 262'145), 413},
      {"GoodBodyUnknownCamera", sdp.dump(), 404},
  };
  for (const auto& c : cases) {
    auto r = Talk("POST", unknown, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
  }
  EXPECT_EQ(Talk("POST", "/v1/cameras/101/talk", json::Json({{"sdp", "v=0"}, {"mid", "1"}}).dump()).body["error"]["message"],
            "no such live session");
  EXPECT_EQ(Talk("PUT", "/v1/cameras/101/talk/call_0000000000000000", "{}").status, 404);
  EXPECT_EQ(Talk("PUT", "/v1/cameras/999/talk/call_0000000000000000", R"({"talking":1})").status, 422);
  EXPECT_TRUE(States().empty());
}

TEST_F(TalkCallsTest, ReplaceTakeOverAndBusyWithTheStatesPublished) {
  Connect();
  const std::string owner = Session();
  AsViewer("acct-a");
  const std::string viewer = Session();
  AsViewer("acct-c");
  const std::string other = Session();
  AsOwner();

  auto first = Start(owner);
  ASSERT_EQ(first.status, 201) << first.text;
  EXPECT_NE(first.body.value("sdp", ""), "");
  EXPECT_EQ(first.body["by"], json::Json({{"kind", "owner"}, {"name", "owner"}}));
  EXPECT_EQ(first.body["mode"], "half");
  EXPECT_EQ(first.body["codec"], "pcma");
  EXPECT_EQ(States().back()["call"]["call_id"], first.body["call_id"]);

  // The same party again: the first call is replaced.
  auto second = Start(owner);
  ASSERT_EQ(second.status, 201) << second.text;
  // The end goes out with both calls, then the new call alone.
  auto replaced = States()[States().size() - 2];
  EXPECT_EQ(replaced["active"], true);
  EXPECT_EQ(replaced["call"]["call_id"], second.body["call_id"]);
  EXPECT_EQ(replaced["last"]["call_id"], first.body["call_id"]);
  EXPECT_EQ(replaced["last"]["reason"], "replaced");

  // A viewer may not take the owner's call over.
  AsViewer("acct-a");
  for (bool takeover : {false, true}) {
    auto busy = Start(viewer, {{"takeover", takeover}});
    EXPECT_EQ(busy.status, 409) << busy.text;
    EXPECT_EQ(busy.body["error"]["code"], "camera_busy");
    EXPECT_EQ(busy.body["error"]["by"], json::Json({{"kind", "owner"}, {"name", "owner"}}));
    EXPECT_EQ(busy.body["error"]["can_take_over"], false);
  }
  EXPECT_EQ(Talk("DELETE", "/v1/cameras/101/talk/" + second.body["call_id"].get<std::string>()).status, 404);

  AsOwner();
  auto ended = Talk("DELETE", "/v1/cameras/101/talk/" + second.body["call_id"].get<std::string>());
  ASSERT_EQ(ended.status, 200) << ended.text;
  EXPECT_EQ(ended.body["state"], "ended");
  EXPECT_EQ(States().back(), json::Json({{"active", false}, {"last", States().back()["last"]}}));
  EXPECT_EQ(Talk("DELETE", "/v1/cameras/101/talk/" + second.body["call_id"].get<std::string>()).status, 404);

  // A viewer's call: its account only to itself and the owner.
  AsViewer("acct-a");
  auto shared = Start(viewer);
  ASSERT_EQ(shared.status, 201) << shared.text;
  const json::Json named = {{"kind", "shared"}, {"account_id", "acct-a"}};
  const json::Json unnamed = {{"kind", "shared"}};
  EXPECT_EQ(shared.body["by"], named);
  EXPECT_EQ(States().back()["call"]["by"], unnamed);
  AsViewer("acct-c");
  auto get = Talk("GET", "/v1/cameras/101/talk");
  EXPECT_EQ(get.body["call"]["by"], unnamed);
  EXPECT_EQ(get.body["mine"], false);
  auto busy = Start(other);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"]["by"], unnamed);
  EXPECT_EQ(busy.body["error"]["since"], shared.body["since"]);
  AsOwner();
  get = Talk("GET", "/v1/cameras/101/talk");
  EXPECT_EQ(get.body["call"]["by"], named);
  EXPECT_EQ(get.body["modes"], json::Json({"half"}));
  EXPECT_EQ(get.body["codecs"], json::Json({"pcma"}));
  EXPECT_EQ(Start(owner).body["error"]["can_take_over"], true);

  // The owner takes over.
  auto taken = Start(owner, {{"takeover", true}});
  ASSERT_EQ(taken.status, 201) << taken.text;
  auto over = States()[States().size() - 2];
  EXPECT_EQ(over["call"]["call_id"], taken.body["call_id"]);
  EXPECT_EQ(over["last"]["reason"], "taken_over");
  EXPECT_EQ(over["last"]["by"], unnamed);
  EXPECT_EQ(States().back()["call"]["call_id"], taken.body["call_id"]);
}

TEST_F(TalkCallsTest, UpdatesKeepTheCallAndPublishOnlyChanges) {
  Connect();
  const std::string owner = Session();
  auto call = Start(owner, {{"talking", true}});
  ASSERT_EQ(call.status, 201) << call.text;
  const std::string path = "/v1/cameras/101/talk/" + call.body["call_id"].get<std::string>();
  struct Step {
    std::string body;
    bool talking;
    int flushed;
    size_t published;  // states after the step
  };
  const std::vector<Step> steps = {
      {"", true, 0, 1},
      {R"({"talking":true})", true, 0, 1},
      {R"({"talking":false})", false, 1, 2},
      {R"({"talking":false})", false, 1, 2},
      {"{}", false, 1, 2},
  };
  for (const auto& s : steps) {
    auto r = Talk("PUT", path, s.body);
    ASSERT_EQ(r.status, 200) << s.body << ": " << r.text;
    EXPECT_EQ(r.body["talking"], s.talking) << s.body;
    EXPECT_EQ(mi_->speaker_record()->flushed.load(), s.flushed) << s.body;
    EXPECT_EQ(States().size(), s.published) << s.body;
  }
  EXPECT_EQ(Talk("PUT", "/v1/cameras/101/talk/call_0000000000000000", "{}").status, 404);
}

TEST_F(TalkCallsTest, FailuresToOpenTheSpeakerLeaveNoCall) {
  const std::string owner = Session();
  {
    auto r = Start(owner);
    EXPECT_EQ(r.status, 503) << r.text;
    EXPECT_EQ(r.body["error"]["message"], "the camera's speaker could not be opened: the camera connection is not up");
  }
  Connect();
  mi_->SetOpenSpeakerError(std::make_exception_ptr(Error(provider::kErrSpeakerBusy)));
  {
    auto r = Start(owner);
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body["error"]["code"], "speaker_busy");
  }
  mi_->SetOpenSpeakerError(nullptr);
  mi_->speaker_hold().Hold(true);
  {
    auto pending = std::async(std::launch::async, [&] { return Start(owner); });
    ASSERT_TRUE(WaitUntil([&] { return mi_->speaker_hold().Waiting() == 1; }));
    clock_.Advance(std::chrono::seconds(4));
    auto r = pending.get();
    EXPECT_EQ(r.status, 503) << r.text;
    EXPECT_EQ(r.body["error"]["code"], "camera_offline");
  }
  EXPECT_EQ(Talk("GET", "/v1/cameras/101/talk").body["active"], false);
  EXPECT_EQ(mi_->speaker_record()->opened.load(), 0);
  EXPECT_TRUE(States().empty());
}

TEST_F(TalkCallsTest, ClosingTheSessionEndsTheCall) {
  Connect();
  const std::string owner = Session();
  auto call = Start(owner);
  ASSERT_EQ(call.status, 201) << call.text;
  EXPECT_EQ(Talk("DELETE", "/v1/live/sessions/" + owner).status, 204);
  ASSERT_TRUE(WaitUntil([&] { return States().size() == 2; }));
  EXPECT_EQ(States().back()["last"]["reason"], "session_closed");
  EXPECT_EQ(mi_->speaker_record()->closed.load(), 1);
}

TEST_F(TalkCallsTest, ClosingTheTalkTableEndsItsCalls) {
  Connect();
  auto call = Start(Session());
  ASSERT_EQ(call.status, 201) << call.text;
  talk_->Close();
  EXPECT_EQ(States().back()["last"]["reason"], "session_closed");
  EXPECT_EQ(mi_->speaker_record()->closed.load(), 1);
  EXPECT_EQ(Talk("GET", "/v1/cameras/101/talk").body["active"], false);
}

TEST_F(TalkCallsTest, WithoutASessionIdTheApiChannelsSessionCarriesTheCall) {
  Connect();
  const std::string id = Session();
  const std::string body = json::Json({{"sdp", TalkOffer()}, {"mid", "1"}}).dump();
  const auto post = [&](std::shared_ptr<live::RtcSession> carried) {
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/cameras/101/talk";
    r.headers.Set("Content-Type", "application/json");
    talk_mux_->Prepare(r);
    r.SetBody(body, false);
    if (carried) r.SetValue(std::move(carried));
    httpserver::ResponseRecorder w;
    talk_mux_->Serve(w, r);
    return w.status();
  };
  EXPECT_EQ(post(nullptr), 404);
  EXPECT_EQ(post(worker_->liveview().LiveSession(id, nullptr)), 201);
}

}  // namespace
}  // namespace tavrel::worker
