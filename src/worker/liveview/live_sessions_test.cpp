// The live-session routes on a worker whose engine listens on loopback and
// whose offers are written here; no viewer ever connects, so sessions stay
// open until the test closes them.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "codec/test_streams.h"
#include "live/test_helpers.h"
#include "testkit/netns.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/api_testing.h"
#include "worker/liveview/live_view.h"

namespace tavrel::worker {
namespace {

json::Json Track(const std::string& mid, const std::string& did, const std::string& quality = "",
                 const std::string& audio_mid = "") {
  json::Json t = {{"mid", mid}, {"did", did}, {"quality", quality}};
  if (!audio_mid.empty()) t["audio_mid"] = audio_mid;
  return t;
}

class LiveSessionsTest : public CameraApiTest {
 protected:
  // Viewers of these tests hold a grant of viewer_account_ that the store
  // does not have: the session is theirs, but no camera is shared.
  void SetUp() override {
    viewer_account_ = "acct-a";
    CameraApiTest::SetUp();
  }
  void TearDown() override { worker_->liveview().CloseLiveSessions("closed"); }

  ApiReply Create(json::Json tracks, const std::string& sdp = Offer(1)) {
    return Call("POST", "/v1/live/sessions", json::Json({{"sdp", sdp}, {"tracks", std::move(tracks)}}).dump());
  }
  std::string Created(json::Json tracks = json::Json::array()) {
    auto r = Create(std::move(tracks));
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body.is_object() ? r.body.value("id", "") : "";
  }
};

TEST_F(LiveSessionsTest, CreateChecksTheBodyAndEachTrack) {
  json::Json seventeen = json::Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(Track("", "bad id!"));
  const std::string first = "sdp is required, with at most 16 tracks";
  const std::string each = "each track needs mid, did and a quality of hd or sd";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"NoSdp", R"({"tracks":[]})", 422, first},
      {"EmptySdp", R"({"sdp":""})", 422, first},
      {"SeventeenTracksBeforeAnyIsChecked", json::Json({{"sdp", Offer(1)}, {"tracks", seventeen}}).dump(), 422, first},
      {"EmptyMid", json::Json({{"sdp", Offer(1)}, {"tracks", {Track("", "cam1")}}}).dump(), 422, each},
      {"SeventeenByteMid", json::Json({{"sdp", Offer(1)}, {"tracks", {Track(std::string(17, 'm'), "cam1")}}}).dump(),
       422, each},
      {"LongAudioMid",
       json::Json({{"sdp", Offer(1)}, {"tracks", {Track("0", "cam1", "", std::string(17, 'a'))}}}).dump(), 422, each},
      {"UpperCaseQuality", json::Json({{"sdp", Offer(1)}, {"tracks", {Track("0", "cam1", "HD")}}}).dump(), 422, each},
      {"BadCamera", json::Json({{"sdp", Offer(1)}, {"tracks", {Track("0", "rtsp:")}}}).dump(), 422, each},
      {"UnknownMember", R"({"sdp":"x","what":1})", 422, ""},
      {"TrackNotAnObject", R"({"sdp":"x","tracks":[1]})", 422, ""},
      {"EngineRefusesTheOffer", R"({"sdp":"not an offer"})", 422, "tavrel: bad session request"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/live/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    if (!c.message.empty()) {
      EXPECT_TRUE(r.body["error"]["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << r.text;
    }
  }
  EXPECT_EQ(worker_->liveview().LiveSessionCount(), 0u);
}

TEST_F(LiveSessionsTest, CreateAnswersWithTheSessionAndItsSlots) {
  json::Json sixteen = json::Json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back(Track(std::to_string(i), "mihome:cam" + std::to_string(i), "sd"));
  sixteen[0]["audio_mid"] = "16";
  auto r = Create(sixteen, Offer(16));
  ASSERT_EQ(r.status, 201) << r.text;
  const std::string id = r.body["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("live_[0-9a-f]{24}"))) << id;
  EXPECT_TRUE(r.body["sdp"].get<std::string>().starts_with("v=0")) << r.text;
  ASSERT_EQ(r.body["slots"].size(), 16u) << r.text;
  // The prefix is gone before the engine sees the camera.
  EXPECT_EQ(r.body["slots"][3]["did"], "cam3") << r.text;
  // Slots say what they are, as on the state channel.
  for (const auto& slot : r.body["slots"]) EXPECT_EQ(slot["type"], "slot") << r.text;

  auto got = Call("GET", "/v1/live/sessions/" + id);
  ASSERT_EQ(got.status, 200) << got.text;
  ASSERT_FALSE(got.body["slots"].empty()) << got.text;
  EXPECT_EQ(got.body["slots"][0]["type"], "slot") << got.text;
  EXPECT_EQ(got.body["id"], id);
  EXPECT_FALSE(got.body.contains("sdp"));

  auto empty = Create(json::Json::array());
  ASSERT_EQ(empty.status, 201) << empty.text;
  EXPECT_EQ(empty.body["slots"], json::Json::array());
}

TEST_F(LiveSessionsTest, AtMostFourSessionsEvenWhenCreatesRace) {
  std::vector<std::future<int>> creates;
  for (int i = 0; i < 8; ++i) {
    creates.push_back(std::async(std::launch::async, [this] { return Create(json::Json::array()).status; }));
  }
  std::map<int, int> statuses;
  for (auto& f : creates) ++statuses[f.get()];
  EXPECT_EQ(statuses, (std::map<int, int>{{201, 4}, {409, 4}}));
  EXPECT_EQ(worker_->liveview().LiveSessionCount(), 4u);

  auto fifth = Create(json::Json::array());
  EXPECT_EQ(fifth.status, 409);
  EXPECT_EQ(fifth.body["error"]["code"], "busy");
  EXPECT_EQ(fifth.body["error"]["message"], "too many live sessions; close one first");
}

TEST_F(LiveSessionsTest, DeleteFreesAPlaceAndASecondDeleteFindsNothing) {
  std::string first;
  for (int i = 0; i < 4; ++i) first = Created();
  ASSERT_EQ(Create(json::Json::array()).status, 409);
  auto del = Call("DELETE", "/v1/live/sessions/" + first);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.text, "");
  EXPECT_EQ(Call("DELETE", "/v1/live/sessions/" + first).status, 404);
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + first).status, 404);
  EXPECT_EQ(Create(json::Json::array()).status, 201);
}

TEST_F(LiveSessionsTest, EachPartySeesOnlyItsOwnSessions) {
  const std::string owners = Created();
  role_ = Role::kViewer;
  auto viewer_made = Create({Track("0", "cam1")});
  ASSERT_EQ(viewer_made.status, 201) << viewer_made.text;
  const std::string viewers = viewer_made.body["id"];
  // The grant shares nothing: the slot says so, the create still passed.
  EXPECT_TRUE(testkit::WaitUntil([&] {
    auto s = Call("GET", "/v1/live/sessions/" + viewers).body["slots"][0];
    return s.value("code", "") == "camera_not_found" && s.value("message", "").ends_with("not shared with this viewer");
  })) << Call("GET", "/v1/live/sessions/" + viewers).text;

  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + owners).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/live/sessions/" + owners).status, 404);
  viewer_account_ = "acct-b";
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + viewers).status, 404);
  viewer_account_ = "acct-a";  // another key of the same account
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + viewers).status, 200);
  role_ = Role::kOwner;
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + viewers).status, 404);
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + owners).status, 200);
}

TEST_F(LiveSessionsTest, UpdateChecksTheBodyBeforeTheSessionAndRetargets) {
  auto unknown = Call("PATCH", "/v1/live/sessions/live_000000000000000000000000", R"({"slots":{})");
  EXPECT_EQ(unknown.status, 400) << unknown.text;
  EXPECT_EQ(Call("PATCH", "/v1/live/sessions/live_000000000000000000000000", R"({"slots":[]})").status, 404);

  const std::string id = Created({Track("0", "cam1", "hd")});
  const std::string path = "/v1/live/sessions/" + id;
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"NoSlots", R"({"slots":[]})", "tavrel: bad session request: retarget 1 to 32 slots"},
      {"EmptySlotName", R"({"slots":[{"slot":"","did":"cam2"}]})",
       "each slot needs slot, did and a quality of hd or sd"},
      {"UpperCaseQuality", R"({"slots":[{"slot":"0","did":"cam2","quality":"HD"}]})",
       "each slot needs slot, did and a quality of hd or sd"},
      {"UnknownSlot", R"({"slots":[{"slot":"0","did":"cam2"},{"slot":"7","did":"cam2"}]})",
       "tavrel: bad session request: no slot \"7\" in this session"},
  };
  for (const auto& c : cases) {
    auto r = Call("PATCH", path, c.body);
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.text;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.name;
  }
  // A refused list moved nothing.
  EXPECT_EQ(Call("GET", path).body["slots"][0]["did"], "cam1");

  auto moved = Call("PATCH", path, R"({"slots":[{"slot":"0","did":"mihome:cam2","quality":"sd"}]})");
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_FALSE(moved.body.contains("sdp"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return Call("GET", path).body["slots"][0].value("did", "") == "cam2"; }))
      << Call("GET", path).text;
}

TEST_F(LiveSessionsTest, RestartNeedsAnOfferAndTheSameEndpoint) {
  const std::string id = Created();
  const std::string path = "/v1/live/sessions/" + id + "/restart";
  auto none = Call("POST", path, R"({"sdp":""})");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body["error"]["message"], "sdp is required");
  EXPECT_EQ(Call("POST", "/v1/live/sessions/live_000000000000000000000000/restart",
                 json::Json({{"sdp", Offer(1, "efgh")}}).dump())
                .status,
            404);
  const std::string other =
      "sha-256 11:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
  auto foreign = Call("POST", path, json::Json({{"sdp", Offer(1, "efgh", other)}}).dump());
  EXPECT_EQ(foreign.status, 422) << foreign.text;
  auto ok = Call("POST", path, json::Json({{"sdp", Offer(1, "efgh")}}).dump());
  ASSERT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body["id"], id);
  EXPECT_TRUE(ok.body["sdp"].get<std::string>().starts_with("v=0"));

  EXPECT_EQ(Call("DELETE", "/v1/live/sessions/" + id).status, 204);
  EXPECT_EQ(Call("POST", path, json::Json({{"sdp", Offer(1, "ijkl")}}).dump()).status, 404);
}

TEST_F(LiveSessionsTest, TheStatusCountsSessions) {
  EXPECT_EQ(Call("GET", "/v1/status").body["live"]["sessions"], 0);
  Created();
  auto live = Call("GET", "/v1/status").body["live"];
  EXPECT_EQ(live["sessions"], 1);
  EXPECT_TRUE(live["starts"].is_array());
  EXPECT_TRUE(live["warm"].is_array());
}

// An HD stream whose last viewer left stays connected for the hold, and the
// status says which and until when.
TEST_F(LiveSessionsTest, TheStatusShowsAnHdStreamHeldWarm) {
  mi_->SetReady(true);
  PutMiCamera("101", "192.0.2.11", true);
  mi_->SetCameras({MiCamera("101", "192.0.2.11", true)});
  auto producer = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{
      live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
  mi_->SetDial([producer](std::stop_token) { return producer; });

  auto stream = worker_->cameras().Source("101", "hd");
  std::atomic<int> frames{0};
  auto sub =
      std::async(std::launch::async, [&] { return stream->Subscribe([&](const live::Frame&) { ++frames; }, false); });
  // The access units are views into the file's bytes, which must outlive them.
  const auto file = codec::testing::ReadFile(TAVREL_TESTDATA "/../../codec/testdata/small.h264");
  const auto video = codec::testing::AccessUnits(codec::Codec::kH264, file);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    producer->Push("video", live::OwnedPacket(codec::testing::LengthPrefixed(video[0]), 0));
    return frames > 0;
  }));
  sub.get().unsubscribe();
  const int64_t left_ms = base::SystemClock().NowMs();  // streams keep the system's time

  const json::Json warm = Call("GET", "/v1/status").body["live"]["warm"];
  ASSERT_EQ(warm.size(), 1u) << warm;
  EXPECT_EQ(warm[0]["did"], "101");
  EXPECT_EQ(warm[0]["quality"], "hd");
  const int64_t until = warm[0].value("until_ms", int64_t{0});
  EXPECT_GE(until, left_ms + 120'000 - 1'000) << warm;
  EXPECT_LE(until, base::SystemClock().NowMs() + 120'000) << warm;
  EXPECT_EQ(Call("GET", "/v1/status").body["live"]["hd_warm_hold_s"], 120);
}

TEST_F(LiveSessionsTest, AnOwnerResetClosesEverySession) {
  const std::string id = Created();
  worker_->Reset({.level = "owner", .confirm = worker_->WorkerId()}, "test");
  EXPECT_EQ(worker_->liveview().LiveSessionCount(), 0u);
  EXPECT_EQ(Call("GET", "/v1/live/sessions/" + id).status, 404);
}

}  // namespace
}  // namespace tavrel::worker
