// python3-aiortc, a WebRTC stack written apart from ours, as the viewer of
// "state" data channels: the hub's batches arrive numbered from 1, every
// well-formed request with an id gets exactly one result with the codes and
// texts viewers know, and what breaks a limit (binary, oversize, long ids,
// a third channel) gets nothing; a "mihome:" playback id is refused.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "live/frames_testing.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/transport_testing.h"

namespace tavrel::live {
namespace {

using nlohmann::json;
using testing::ScriptedCamera;

// A request of exactly n bytes.
std::string Padded(const std::string& type, const std::string& id, size_t n) {
  std::string head = R"({"type":")" + type + R"(","id":")" + id + R"(","pad":")";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

class StateAiortcTest : public testing::AiortcViewerTest {
 protected:
  void Open(const json& plan, StreamSource source) {
    std::ofstream(dir_ / "plan.json") << plan.dump();
    SessionOptions o;
    o.source = std::move(source);
    o.owner = true;
    AiortcViewerTest::Open("state_peer.py", {}, std::move(o));
  }
  // The batches received on a channel, in order.
  std::vector<json> Batches(int channel) { return testing::StateBatches(State(), channel); }
  // Results by request id; a repeated id counts twice.
  std::map<std::string, std::vector<json>> Results(int channel) {
    std::map<std::string, std::vector<json>> out;
    for (const auto& b : Batches(channel))
      for (const auto& m : b["messages"])
        if (m["type"] == "result") out[m["id"]].push_back(m);
    return out;
  }
};

TEST_F(StateAiortcTest, AnswersRequestsWithinTheLimitsAndSendsNumberedBatches) {
  ScriptedCamera cam1({"H264"}), cam2({"H264"});
  const std::string id64(64, 'i'), id65(65, 'j');
  json send = json::array();
  auto text = [&](const std::string& t) { send.push_back({{"text", t}}); };
  text(R"({"type":"hello","id":"h","features":["replay_decode_only"]})");
  text(R"({"type":"hello","features":["replay_decode_only"]})");
  text(R"({"type":"stats","tiles":{}})");
  text(R"({"type":"stats","id":"st","tiles":{}})");
  send.push_back({{"binary", R"({"type":"hello","id":"bin"})"}});
  text(Padded("retarget", "big", 20000));
  text(Padded("renegotiate", "reneg", 20000));
  text(R"({"type":"hello","id":")" + id64 + "\"}");
  text(R"({"type":"hello","id":")" + id65 + "\"}");
  text(R"({"type":"hello","id":7})");
  text("[1,2]");
  text(
      R"({"type":"retarget","id":"rt","slots":[{"slot":"frames:cam1:hd","did":"cam2","quality":"sd"},{"slot":"nope","did":"cam2"}]})");
  text(R"({"type":"prewarm","id":"pw","did":"a","dids":["b","c","d","e"]})");
  text(R"({"type":"prewarm","id":"pw0"})");
  text(R"({"type":"keyframe","id":"kf","slot":"nope"})");
  text(R"({"type":"mosaic","id":"mo","w":640,"h":360})");
  text(R"({"type":"dance","id":"u"})");
  text(R"({"type":"subscribe","id":"sub","topics":["cameras","slots"]})");
  json plan = {{"channels", json::array({{{"label", "frames:cam1:hd"}},
                                         {{"label", "state"}, {"send", send}},
                                         {{"label", "state"}},
                                         {{"label", "state"}},
                                         {{"label", "playback:mihome:rec1"}}})}};
  engine_->SetPlayback([&](const std::string&, const RtcSession&) -> PlaybackStream { return {cam1.stream, "cam1"}; });
  Open(plan, [&](const std::string& did, const std::string&) -> std::shared_ptr<Stream> {
    if (did == "cam1") return cam1.stream;
    if (did == "cam2") return cam2.stream;
    throw StreamError(std::string(kCodeCameraNotFound), "no such camera");
  });
  // Mosaic requests are answered when they have run, maybe after later ones.
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        auto r = Results(1);
        return r.contains("sub") && r.contains("reneg") && r.contains("mo");
      },
      std::chrono::seconds(30)))
      << State() << peer_->Log();
  // Channels open in order: a third "state" channel is closed at once.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return State().find("closed 3\n") != std::string::npos; }, std::chrono::seconds(10)))
      << State();
  EXPECT_EQ(State().find("closed 2\n"), std::string::npos);
  // A playback id must come in normal form: the provider prefix is refused.
  ASSERT_TRUE(
      testkit::WaitUntil([&] { return State().find("closed 4\n") != std::string::npos; }, std::chrono::seconds(10)))
      << State();
  EXPECT_NE(State().find(R"(msg 4 {"type":"error","code":"camera_not_found",)"
                         R"("message":"no such playback session, or the channel is not ordered and reliable"})"),
            std::string::npos)
      << State();

  engine_->hub().PublishCamera("cam1", true);
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        for (const auto& b : Batches(1))
          for (const auto& m : b["messages"])
            if (m["type"] == "camera") return true;
        return false;
      },
      std::chrono::seconds(10)))
      << State();

  auto results = Results(1);
  const std::map<std::string, std::string> want = {
      {"h", R"({"type":"result","id":"h","ok":true,"features":["paused","keyframe","auto","view","stats",)"
            R"("keyframe_request","replay_decode_only","ice_restart","binary_api","prewarm","handover"]})"},
      {"st", R"({"type":"result","id":"st","ok":true})"},
      {"reneg",
       R"({"type":"result","id":"reneg","ok":false,"error":{"code":"invalid_request","message":"tavrel: bad session request: tavrel: offer is not valid SDP"}})"},
      {id64, R"({"type":"result","id":")" + id64 +
                 R"(","ok":true,"features":["paused","keyframe","auto","view","stats",)"
                 R"("keyframe_request","replay_decode_only","ice_restart","binary_api","prewarm","handover"]})"},
      {"rt",
       R"({"type":"result","id":"rt","ok":false,"error":{"code":"invalid_request","message":"tavrel: bad session request: no slot \"nope\" on this connection"}})"},
      {"pw",
       R"({"type":"result","id":"pw","ok":false,"error":{"code":"invalid_request","message":"prewarm takes did, or dids with up to 4 cameras"}})"},
      {"pw0",
       R"({"type":"result","id":"pw0","ok":false,"error":{"code":"invalid_request","message":"prewarm takes did, or dids with up to 4 cameras"}})"},
      {"kf",
       R"({"type":"result","id":"kf","ok":false,"error":{"code":"unavailable","message":"no running frames slot with a keyframe, or asked again within a second"}})"},
      {"mo",
       R"({"type":"result","id":"mo","ok":false,"error":{"code":"unavailable","message":"tavrel: no mosaic track on this connection: renegotiate first"}})"},
      {"u",
       R"({"type":"result","id":"u","ok":false,"error":{"code":"unknown_type","message":"unknown message type"}})"},
      {"sub", R"({"type":"result","id":"sub","ok":true})"},
  };
  std::string state = State();
  for (const auto& [id, text] : want) {
    ASSERT_EQ(results[id].size(), 1u) << id << "\n" << state;
    // Member order and spacing as sent: compare the raw text.
    EXPECT_NE(state.find(text), std::string::npos) << text << "\n" << state;
  }
  EXPECT_EQ(results.size(), want.size()) << state;  // nothing for "bin", "big", id65 and the rest

  int seq = 0;
  for (const auto& b : Batches(1)) EXPECT_EQ(b["seq"], ++seq);
  EXPECT_GE(seq, 2);
  // The bad second target left the first slot on its camera.
  auto slot = session_->Slots();
  ASSERT_EQ(slot.size(), 1u);
  EXPECT_EQ(slot[0].did, "cam1");
  EXPECT_EQ(engine_->hub().Listeners(), 2u);
  session_->Close();
  EXPECT_EQ(engine_->hub().Listeners(), 0u);
}

}  // namespace
}  // namespace tavrel::live
