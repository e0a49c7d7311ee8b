// The API over a live session's "api" data channel with a phone written
// apart from ours: python3-aiortc in a network namespace of its own opens a
// live session of a test worker (in the hub's namespace), either through
// the live-session routes or from outside the home through the fake cloud's
// scripted viewer, then speaks the channel's protocol, signing with
// python3-cryptography: challenge, auth, per-request viewer signatures,
// text and binary replies.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "base/json.h"
#include "httpserver/recorder.h"
#include "live/aiortc_testing.h"
#include "sharing/test_signer.h"
#include "sharing/viewer.h"
#include "store/cameras.h"
#include "testkit/fake_cloud.h"
#include "vision/gallery/store.h"
#include "webrtc/transport_testing.h"
#include "worker/guided/guided_control_testing.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/identity.h"
#include "worker/hub/localviewer.h"
#include "worker/owner/owner_api_testing.h"
#include "worker/people/sample_testing.h"
#include "worker/recognition/recognition.h"

namespace tavrel::worker {
namespace {

using live::testing::ReadText;

// Whether the phone's session is opened through the cloud.
class ApiChannelPeer : public CameraApiTest, public ::testing::WithParamInterface<bool> {
 public:
  void Configure(Config& c) override { c.allow_insecure_cloud = true; }
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    {
      auto s = store::Store::Open(dir_ / "data");
      store::UpdatePairing(*s, [&](store::Pairing& p) {
        p.paired = true;
        p.owner_public_key = owner_.Public();
        p.owner_name = "Owner's phone";
        p.paired_at = 1'700'000'000;
      });
    }
    // Viewer signatures carry the phone's time.
    config_.clock = &base::SystemClock();
    // The worker's media port and listeners live in the hub's namespace.
    hosts_->hub.Call([&] { CameraApiTest::SetUp(); });
    store::SyncCameras(worker_->store(),
                       {store::Camera{.did = "rtsp:porch", .name = "Porch", .provider = "rtsp", .enabled = true}}, 1);
    store::UpdateCamera(worker_->store(), "rtsp:porch", {.enabled = true}, 1);
    sharing::Grant g;
    g.id = "g1";
    g.version = 1;
    g.worker_id = worker_->WorkerId();
    g.account_id = "viewer-1";
    g.account_key = viewer_.Public();
    g.cameras = {"rtsp:porch"};
    g.perms = {"live"};
    g.issued_at = 1'700'000'100;
    auto put = Call("POST", "/v1/grants", json::Dump(json::Json{{"blob", SignedDocument(g.Body(), owner_)}}));
    ASSERT_LT(put.status, 300) << put.text;
    if (!GetParam()) return;
    hosts_->hub.Call([&] {
      cloud_ = std::make_unique<testkit::FakeCloud>(nullptr);
      auto linked =
          Call("POST", "/v1/cloud/link", json::Dump(json::Json{{"link_token", "tok"}, {"cloud_url", cloud_->BaseUrl()}}));
      ASSERT_EQ(linked.status, 200) << linked.text;
      ASSERT_TRUE(cloud_->WaitForHandshakes(1, std::chrono::seconds(10)));
    });
  }
  void TearDown() override {
    std::ofstream(peer_dir_ / "stop").close();
    peer_.reset();
    if (worker_) hosts_->hub.Call([&] {
      worker_.reset();
      cloud_.reset();
    });
  }

  // Starts the phone, opens its session as the owner or as the shared
  // viewer (by the key) and waits for its report to end.
  std::string Run(const std::string& mode, const sharing::testing::OpensslKey& key) {
    const std::string testdata = TAVREL_TESTDATA;
    peer_ = std::make_unique<testkit::Process>(
        hosts_->viewer,
        std::vector<std::string>{"/usr/bin/python3", testdata + "/api_peer.py", peer_dir_.path().string(), mode,
                                 key.PemPath(), testdata + "/../../pairing/testdata/labels.json",
                                 testdata + "/../../webrtc/testdata"},
        (peer_dir_ / "aiortc.log").string());
    EXPECT_TRUE(testkit::WaitUntil([&] { return std::filesystem::exists(peer_dir_ / "offer.sdp"); },
                                   std::chrono::seconds(30)))
        << peer_->Log();
    const std::string offer = ReadText(peer_dir_ / "offer.sdp");
    const auto [session, answer] = GetParam() ? ThroughCloud(mode, key, offer) : OnListener(mode, key, offer);
    std::ofstream(peer_dir_ / "session.txt") << session;
    std::ofstream(peer_dir_ / "answer.tmp") << answer;
    std::filesystem::rename(peer_dir_ / "answer.tmp", peer_dir_ / "answer.sdp");
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
          std::string s = ReadText(peer_dir_ / "state.txt");
          return s.find("done") != std::string::npos || s.find("error") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << ReadText(peer_dir_ / "state.txt") << peer_->Log();
    return ReadText(peer_dir_ / "state.txt");
  }

  // The session id and answer of the phone's offer on the listener, as the
  // owner's or the viewer's (by its certificate key) live session.
  std::pair<std::string, std::string> OnListener(const std::string& mode, const sharing::testing::OpensslKey& key,
                                                 const std::string& offer) {
    const std::string body = json::Dump(json::Json{{"sdp", offer}, {"tracks", json::Json::array()}});
    httpserver::Mux listener(
        httpserver::MuxOptions{.listener = "api",
                               .viewer_check =
                                   [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                     ViewerContext ctx{&worker_->store(), base::Zone(), config_.clock};
                                     return ClassifyLocal(w, r, ctx, worker_->identity().owner_keys(),
                                                          worker_->WorkerId());
                                   }},
        ApiRoutes(worker_->ApiBindings()));
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/live/sessions";
    r.headers.Set("Content-Type", "application/json");
    r.client_key = key.Public();
    httpserver::ResponseRecorder w;
    hosts_->hub.Call([&] {
      r.SetBody(body, body.size() > listener.Prepare(r));
      listener.Serve(w, r);
    });
    EXPECT_EQ(w.status(), 201) << mode << " " << w.body();
    json::Json created = json::Parse(w.body());
    return {created.value("id", ""), created.value("sdp", "")};
  }

  // The same through the cloud: the offer signed by the key, from the
  // linked owner account or the grant's viewer account; the answer's
  // signature checked as a viewer checks it.
  std::pair<std::string, std::string> ThroughCloud(const std::string& mode, const sharing::testing::OpensslKey& key,
                                                   const std::string& offer) {
    const std::string session = "sess-api-1";
    const int64_t t = base::SystemClock().NowMs() / 1000;
    const std::string sig = "v1." + std::to_string(t) + "." +
                            base::Base64UrlEncode(key.SignDer(
                                base::AsBytes(sharing::OfferMessage(session, worker_->WorkerId(), t, offer))));
    json::Json message = {
        {"type", "offer"},
        {"session", session},
        {"sdp", offer},
        {"viewer_sig", sig},
        {"viewer",
         {{"device_id", "dev1"}, {"name", "Phone"}, {"account_id", mode == "owner" ? "acct_owner" : "viewer-1"}}}};
    auto reply = cloud_->ForwardOffer(json::Dump(message), std::chrono::seconds(20));
    EXPECT_TRUE(reply) << "no reply through the cloud";
    if (!reply) return {session, ""};
    json::Json answer = json::Parse(*reply);
    EXPECT_EQ(answer.value("type", ""), "answer") << *reply;
    const std::string sdp = answer.value("sdp", "");
    EXPECT_TRUE(cloud_->AnswerSigned(session, sdp, answer.value("sig", "")));
    return {session, sdp};
  }

  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  sharing::testing::OpensslKey owner_, viewer_;
  testkit::TempDir peer_dir_;
  std::unique_ptr<testkit::Process> peer_;
  std::unique_ptr<testkit::FakeCloud> cloud_;
};

TEST_P(ApiChannelPeer, TheOwnersPhoneAuthenticatesAndGetsTextAndBinaryReplies) {
  const std::string state = Run("owner", owner_);
  // A session the owner opened on the listener is the owner's; one that
  // came through the cloud is a viewer's until the phone proves its key. A
  // stranger's key changes nothing, the owner's own proves the device
  // credential.
  const std::string before = GetParam() ? "viewer" : "owner";
  EXPECT_NE(state.find("challenge challenge " + before + " 43\n"), std::string::npos) << state;
  EXPECT_NE(state.find(GetParam() ? "before auth metrics 403\n" : "before auth metrics 200\n"), std::string::npos)
      << state;
  EXPECT_NE(state.find("auth stranger False " + before + "\n"), std::string::npos) << state;
  EXPECT_NE(state.find("auth key True owner\n"), std::string::npos) << state;
  EXPECT_NE(state.find("status 200 json\n"), std::string::npos) << state;
  // The same metrics (by name) in base64 parts and in binary frames.
  std::smatch text, binary;
  ASSERT_TRUE(std::regex_search(state, text, std::regex("metrics text 200 0 text/plain ([0-9a-f]{64})\n"))) << state;
  ASSERT_TRUE(std::regex_search(state, binary, std::regex("metrics binary 200 ([1-9][0-9]*) text/plain ([0-9a-f]{64})\n")))
      << state;
  EXPECT_EQ(text[1], binary[2]);
  EXPECT_NE(state.find("done"), std::string::npos) << state;
}

TEST_P(ApiChannelPeer, ASharedViewerSignsEachRequestWithItsAccountKey) {
  const std::string state = Run("shared", viewer_);
  EXPECT_NE(state.find("challenge challenge shared 43\n"), std::string::npos) << state;
  EXPECT_NE(state.find("auth stranger False shared\n"), std::string::npos) << state;
  EXPECT_NE(state.find("auth key False shared\n"), std::string::npos) << state;
  EXPECT_NE(state.find("unsigned 403\n"), std::string::npos) << state;
  EXPECT_NE(state.find("cameras 200 rtsp:porch\n"), std::string::npos) << state;
  EXPECT_NE(state.find("replay 403\n"), std::string::npos) << state;
  EXPECT_NE(state.find("metrics 403\n"), std::string::npos) << state;
  // Asked in binary, a small JSON reply still comes as one JSON message.
  EXPECT_NE(state.find("cameras binary 200 json 0\n"), std::string::npos) << state;
}

INSTANTIATE_TEST_SUITE_P(OpenedLocallyOrThroughTheCloud, ApiChannelPeer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

// The same with a gallery whose jobs run, for the job event stream.
class ApiChannelJobPeer : public ApiChannelPeer {
 public:
  void Configure(Config& c) override {
    ApiChannelPeer::Configure(c);
    c.gallery_extractor = &extractor_;
  }
  void TearDown() override {
    extractor_.Open();
    ApiChannelPeer::TearDown();
  }
  worker::testing::CommentExtractor extractor_;
};

TEST_P(ApiChannelJobPeer, TheOwnersPhoneReadsAJobsEventStream) {
  gallery::Store& g = *worker_->recognition().Gallery();
  const std::string pid = g.CreatePerson("Ana Streamed", true).id;
  g.AddSample(pid, "face", worker::testing::ScriptedJpeg("vec=p1-1"), "phone", "user");
  const std::string id = g.StartEnrollment(pid, {}).id;
  ASSERT_EQ(g.Wait({}, id).state, "completed");
  std::ofstream(peer_dir_ / "stream.txt") << "/v1/enrollments/" + id + "/events";
  const std::string state = Run("owner", owner_);
  // One "done" event with the job as it ended, then the reply's end.
  const std::string body = "event: done\ndata: " + json::Json(g.GetJob(id)).dump() + "\n\n";
  EXPECT_NE(state.find("stream 200 text/event-stream " + json::Json(body).dump() + "\n"), std::string::npos) << state;
}

INSTANTIATE_TEST_SUITE_P(OpenedLocally, ApiChannelJobPeer, ::testing::Values(false),
                         [](const auto&) { return "Local"; });

}  // namespace
}  // namespace tavrel::worker

namespace tavrel::worker {
namespace {


// The same with a guided session running on the shared camera.
class ApiChannelGuidedPeer : public ApiChannelPeer {
 public:
  void Configure(Config& c) override {
    ApiChannelPeer::Configure(c);
    c.guided_vision = std::make_shared<testing::QuietVision>();
  }
  void SetUp() override {
    ApiChannelPeer::SetUp();
    if (IsSkipped()) return;
    const std::string pid = worker_->recognition().Gallery()->CreatePerson("Ana Guided", true).id;
    auto started = Call("POST", "/v1/people/" + pid + "/guided", R"({"did":"rtsp:porch"})");
    ASSERT_EQ(started.status, 201) << started.text;
    sid_ = started.body.value("session_id", "");
  }
  size_t Streams() {
    auto s = worker_->guided().state().Running();
    if (!s) return 0;
    std::lock_guard lock(s->mu);
    return s->subs.size();
  }
  std::string sid_;
};

TEST_P(ApiChannelGuidedPeer, TheOwnersPhoneFollowsAGuidedSessionToItsEnd) {
  std::ofstream(peer_dir_ / "stream.txt") << "/v1/guided/" + sid_ + "/events";
  // The phone reads the stream until the session ends; it is canceled once
  // the stream is open.
  auto cancel = std::async(std::launch::async, [&] {
    if (!testkit::WaitUntil([&] { return Streams() == 1; }, std::chrono::seconds(60))) return 0;
    return Call("DELETE", "/v1/guided/" + sid_).status;
  });
  const std::string state = Run("owner", owner_);
  EXPECT_EQ(cancel.get(), 204);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state, m, std::regex("stream 200 text/event-stream (\".*\")\n"))) << state;
  const std::string body = json::Parse(m[1].str()).get<std::string>();
  EXPECT_EQ(body.find("event: status\ndata: {\"state\":"), 0u) << body;
  const std::string end = "event: end\ndata: {\"session_id\":\"" + sid_ + "\",\"reason\":\"canceled\"}\n\n";
  EXPECT_EQ(body.find(end), body.size() - end.size()) << body;
}

TEST_P(ApiChannelGuidedPeer, AClosedChannelEndsTheStreamAndNotTheSession) {
  std::ofstream(peer_dir_ / "stream_close.txt") << "/v1/guided/" + sid_ + "/events";
  const std::string state = Run("owner", owner_);
  EXPECT_NE(state.find("stream first 200\nclosed\n"), std::string::npos) << state;
  EXPECT_TRUE(testkit::WaitUntil([&] { return Streams() == 0; }, std::chrono::seconds(20)));
  ASSERT_NE(worker_->guided().state().Running(), nullptr) << "the session goes on";
  EXPECT_EQ(worker_->guided().state().Running()->id, sid_);
}

INSTANTIATE_TEST_SUITE_P(OpenedLocally, ApiChannelGuidedPeer, ::testing::Values(false),
                         [](const auto&) { return "Local"; });

}  // namespace
}  // namespace tavrel::worker
