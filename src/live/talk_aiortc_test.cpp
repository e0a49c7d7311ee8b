// python3-aiortc, a WebRTC stack written apart from ours, as a talking
// viewer: raw A-law payloads on "talk:<id>" channels reach the sink of the
// id within the limits (ids of 1 to 32 bytes, binary messages of 1 to 1500
// bytes, eight channels at once), camera sound goes back on a talk channel
// in 1024-byte messages, and a talk offer whose audio m-line only sends
// gets a line without a way back while its audio reaches the sink.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "live/camera_sound.h"
#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "live/talk_sdp.h"
#include "testkit/netns.h"
#include "webrtc/sdp_session.h"

namespace tavrel::live {
namespace {

using nlohmann::json;

// What the sinks got: payload sizes and payload types per line key.
class SinkLog {
 public:
  AudioSink For(const std::string& key) {
    return [this, key](const webrtc::RtpView& p) {
      std::lock_guard lock(mu_);
      sizes_[key].push_back(p.payload.size());
      types_[key].push_back(p.payload_type);
    };
  }
  std::vector<size_t> Sizes(const std::string& key) {
    std::lock_guard lock(mu_);
    return sizes_[key];
  }
  std::vector<uint8_t> Types(const std::string& key) {
    std::lock_guard lock(mu_);
    return types_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<size_t>> sizes_;
  std::map<std::string, std::vector<uint8_t>> types_;
};

std::string AudioMid(const std::string& offer) {
  for (const auto& m : webrtc::SdpSession::Parse(offer).media)
    if (m.kind == "audio") return m.Mid();
  return "";
}

class TalkAiortcTest : public testing::AiortcViewerTest {
 protected:
  bool Reported(const std::string& line) {
    return testkit::WaitUntil([&] { return State().find(line + "\n") != std::string::npos; }, std::chrono::seconds(30));
  }
};

TEST_F(TalkAiortcTest, TalkChannelsAndASendOnlyTalkOffer) {
  const std::string long_id(33, 'i');
  json sends = json::array({{{"binary", std::string(160, 'a')}},
                            {{"binary", std::string(1500, 'b')}},
                            {{"binary", std::string(1501, 'c')}},  // over the limit
                            {{"text", "not audio"}}});
  json channels = json::array({{{"label", "talk:a"}, {"send", sends}},
                               {{"label", "talk:" + long_id}, {"send", json::array({{{"binary", "x"}}})}},
                               {{"label", "talk:"}},
                               {{"label", "talk:b"}}});
  for (int i = 1; i <= 7; ++i) channels.push_back({{"label", "talk:c" + std::to_string(i)}});
  std::ofstream(dir_ / "plan.json") << json{{"channels", channels}, {"audio", "sendonly"}}.dump();

  SinkLog sinks;
  std::string mid;
  RtcSession::TalkAnswer talk;
  Open("state_peer.py", {}, {}, [&](RtcSession& session, const std::string& offer) {
    mid = AudioMid(offer);
    session.SetAudioSink("a", sinks.For("a"));
    session.SetAudioSink(long_id, sinks.For(long_id));
    session.SetAudioSink(mid, sinks.For(mid));
    // The viewer's audio m-line was in its first offer: talk answers it.
    talk = session.Talk(offer, mid, "pcma");
    return talk.sdp;
  });
  ASSERT_FALSE(mid.empty());
  EXPECT_FALSE(talk.line.Sends()) << "the viewer only sends on its m-line";
  EXPECT_NE(SdpSection(talk.sdp, mid).value_or("").find("a=recvonly"), std::string::npos) << talk.sdp;

  // Talk channels: within the limits, every payload reaches the id's sink.
  auto line = session_->TalkChannel("b", "pcma");
  EXPECT_TRUE(line.Sends());
  EXPECT_EQ(line.mid, "b");
  ASSERT_TRUE(testing::WaitUntil([&] { return sinks.Sizes("a").size() >= 2; }, std::chrono::seconds(30))) << State();
  // Ids over 32 bytes or empty are closed as they open, and so is a
  // channel beyond eight at once (a, b, c1 to c6 are open).
  EXPECT_TRUE(Reported("closed 1")) << State();
  EXPECT_TRUE(Reported("closed 2")) << State();
  EXPECT_TRUE(Reported("closed 10")) << State();
  for (int i : {0, 3, 4, 9}) EXPECT_EQ(State().find("closed " + std::to_string(i) + "\n"), std::string::npos) << i;

  // Camera A-law back to the viewer on the talk channel, 1024 bytes a message.
  testing::FakeCamera camera("160x120");
  auto sound = std::make_shared<CameraSound>(line);
  sound->Attach(camera.stream);
  ASSERT_TRUE(testing::WaitUntil([&] {
    camera.Play(0, 1);
    return State().find("binary 3 1024\n") != std::string::npos;
  }, std::chrono::seconds(30))) << State();
  EXPECT_GE(sound->Packets(), 1u);
  sound->Detach();

  // aiortc's silence on the send-only m-line, in A-law as answered.
  ASSERT_TRUE(testing::WaitUntil([&] { return sinks.Sizes(mid).size() >= 5; }, std::chrono::seconds(30)));
  for (uint8_t pt : sinks.Types(mid)) EXPECT_EQ(pt, 8);
  EXPECT_GE(session_->AudioReceived(mid), 5u);

  // Only the two payloads within the limits came in on "talk:a".
  EXPECT_EQ(sinks.Sizes("a"), (std::vector<size_t>{160, 1500}));
  EXPECT_EQ(session_->AudioReceived("a"), 2u);
  EXPECT_TRUE(sinks.Sizes(long_id).empty());
  EXPECT_EQ(session_->AudioReceived(long_id), 0u);
}

}  // namespace
}  // namespace tavrel::live
