// python3-aiortc, a WebRTC stack written apart from ours, as a talking
// viewer: its A-law payloads on a "talk:<mid>" channel go through a call to
// the camera's speaker in order, and closing the session ends the call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/aiortc_testing.h"
#include "testkit/recording_speaker.h"
#include "worker/talk/talk_testing.h"

namespace tavrel::worker {
namespace {

class TalkCallAiortcTest : public live::testing::AiortcViewerTest {
 protected:
  std::shared_ptr<testkit::SpeakerRecord> record_ = std::make_shared<testkit::SpeakerRecord>();
  CallHarness harness_{base::SystemClock()};
};

TEST_F(TalkCallAiortcTest, ALawOnATalkChannelReachesTheSpeakerInOrder) {
  nlohmann::json sends = nlohmann::json::array();
  std::vector<base::Bytes> want;
  for (int i = 0; i < 20; ++i) {
    const char tag = static_cast<char>('A' + i);
    sends.push_back({{"binary", std::string(160, tag)}});
    want.emplace_back(160, static_cast<uint8_t>(tag));
  }
  std::ofstream(dir_ / "plan.json")
      << nlohmann::json{{"channels", nlohmann::json::array({{{"label", "talk:a"}, {"send", sends}}})}}.dump();

  std::shared_ptr<TalkCall> call;
  // The call is live before the viewer can connect, so no payload is early.
  Open("../../live/testdata/state_peer.py", {}, {}, [&](live::RtcSession& session, const std::string&) {
    call = TalkCall::New({.id = "call_0000000000000001", .did = "101", .mode = "full", .codec = "pcma", .mid = "a",
                          .channel = true},
                         RtcTalkSession(session_), harness_.Env());
    session.SetAudioSink("a", CallHarness::SinkOf(call));
    EXPECT_TRUE(call->Begin(std::make_unique<testkit::RecordingSpeaker>(record_, "pcma", base::SystemClock()), nullptr,
                            nullptr));
    return session.answer();
  });
  ASSERT_TRUE(call);
  EXPECT_TRUE(session_->TalkChannel("a", "pcma").Sends());
  ASSERT_TRUE(testkit::WaitUntil([&] { return call->Json(false)["to_camera"] == want.size(); },
                                 std::chrono::seconds(30)))
      << State() << peer_->Log();
  EXPECT_EQ(record_->Packets(), want);

  session_->Close();
  EXPECT_EQ(harness_.WaitEnd(), "session_closed");
  EXPECT_EQ(record_->closed.load(), 1);
}

}  // namespace
}  // namespace tavrel::worker
