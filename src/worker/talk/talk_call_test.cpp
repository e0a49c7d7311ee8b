// One talk call on a fake clock, its session faked: which voice reaches
// the speaker (half and full mode, the talking flag, before the speaker
// and after the end), the bounded queue in front of a slow speaker, the
// packets held over a reopen, a late reopen, and the idle and session
// ends.
#include "worker/talk/talk_call.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testkit/recording_speaker.h"
#include "worker/ptz/ptz_testing.h"
#include "worker/talk/talk_testing.h"

namespace tavrel::worker {
namespace {

using testkit::SpeakerRecord;

class FakeSession final : public TalkSession {
 public:
  const base::Signal& Done() const override { return done; }
  void SetAudioSink(const std::string& mid, live::AudioSink sink) override {
    std::lock_guard lock(mu);
    sinks[mid] = std::move(sink);
  }
  live::RtcSession::TalkAnswer Talk(std::string_view, const std::string&, const std::string&) override {
    throw Error("not used");
  }
  live::TalkLine TalkChannel(const std::string&, const std::string&) override { throw Error("not used"); }
  bool HasSink(const std::string& mid) {
    std::lock_guard lock(mu);
    return sinks.contains(mid) && sinks[mid] != nullptr;
  }

  base::Signal done;
  std::mutex mu;
  std::map<std::string, live::AudioSink> sinks;
};

// A speaker whose writes wait while the test holds them.
class SlowSpeaker final : public provider::Speaker {
 public:
  void Close() override {}
  std::string Codec() override { return "pcma"; }
  void Flush() override {}
  void Write(std::span<const uint8_t> encoded) override {
    std::unique_lock lock(mu);
    ++entered;
    cv.wait(lock, [&] { return !hold; });
    written.emplace_back(encoded.begin(), encoded.end());
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int entered = 0;
  std::vector<base::Bytes> written;
};

base::Bytes Packet(uint8_t tag, size_t size = 1) { return base::Bytes(size, tag); }

class TalkCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<TalkCall> Make(TalkCallSpec spec) {
    if (spec.id.empty()) spec.id = "call_0000000000000001";
    spec.did = "101";
    spec.codec = spec.codec.empty() ? "pcma" : spec.codec;
    spec.mid = "a";
    spec.channel = true;
    auto call = TalkCall::New(std::move(spec), session, harness.Env());
    session->SetAudioSink("a", CallHarness::SinkOf(call));
    return call;
  }

  TalkSpeakerOpen Opener() {
    return [this](std::stop_token stop) -> std::unique_ptr<provider::Speaker> {
      if (!hold.Pass(stop)) throw Error("no answer");
      return std::make_unique<testkit::RecordingSpeaker>(record, "pcma", clock);
    };
  }
  std::unique_ptr<provider::Speaker> Speaker() {
    return std::make_unique<testkit::RecordingSpeaker>(record, "pcma", clock);
  }

  void Voice(const base::Bytes& payload) {
    webrtc::RtpView p;
    p.payload = payload;
    live::AudioSink sink;
    {
      std::lock_guard lock(session->mu);
      sink = session->sinks["a"];
    }
    if (sink) sink(p);
  }
  std::vector<std::string> Ended() { return harness.Ended(); }

  base::FakeClock clock;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<SpeakerRecord> record = std::make_shared<SpeakerRecord>();
  testkit::OpenHold hold;
  CallHarness harness{clock};
};

TEST_F(TalkCallTest, HalfModeForwardsVoiceOnlyWhileTalkingAndCameraSoundOnlyWhileNot) {
  struct Case {
    std::string mode;
    bool talking;
    bool voice_first;  // the first packet reaches the speaker
    bool gate;         // the camera's sound reaches the viewer
  };
  const std::vector<Case> cases = {
      {"half", false, false, true},
      {"half", true, true, false},
      {"full", false, true, true},
      {"full", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.talking ? " talking" : " silent"));
    record = std::make_shared<SpeakerRecord>();
    auto call = Make({.mode = c.mode, .talking = c.talking});
    Voice(Packet(1));  // before the speaker: dropped in every mode
    ASSERT_TRUE(call->Begin(Speaker(), nullptr, Opener()));
    EXPECT_EQ(call->Gate(), c.gate);
    Voice(Packet(2));
    call->Update(true);  // a talking viewer's voice passes in both modes
    Voice(Packet(3));
    std::vector<base::Bytes> want;
    if (c.voice_first) want.push_back(Packet(2));
    want.push_back(Packet(3));
    ASSERT_TRUE(WaitUntil([&] { return call->Json(false)["to_camera"] == want.size(); }));
    EXPECT_EQ(record->Packets(), want);
    EXPECT_EQ(call->Gate(), c.mode == "full");
    call->MarkEnded("ended");
    call->Teardown();
  }
}

TEST_F(TalkCallTest, UpdateKeepsAliveAndFlushesOnlyWhenTalkingStops) {
  auto call = Make({.mode = "half", .talking = true});
  ASSERT_TRUE(call->Begin(Speaker(), nullptr, Opener()));
  struct Step {
    std::optional<bool> talking;
    bool changed;
    int flushed;
  };
  const std::vector<Step> steps = {{std::nullopt, false, 0}, {true, false, 0}, {false, true, 1},
                                   {false, false, 1},        {true, true, 1},  {false, true, 2}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call->Update(steps[i].talking), steps[i].changed);
    EXPECT_EQ(record->flushed.load(), steps[i].flushed);
  }
}

TEST_F(TalkCallTest, VoiceNeverWaitsOnASlowSpeakerAndTheQueueDropsTheOldest) {
  auto call = Make({.mode = "full"});
  auto slow = std::make_unique<SlowSpeaker>();
  SlowSpeaker* speaker = slow.get();
  ASSERT_TRUE(call->Begin(std::move(slow), nullptr, Opener()));
  Voice(Packet(0));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(speaker->mu);
    return speaker->entered == 1;
  }));
  // The writer is stuck in the speaker: the network thread still returns.
  for (int i = 1; i <= 120; ++i) Voice(Packet(static_cast<uint8_t>(i)));
  EXPECT_EQ(call->Queued(), TalkCall::kMaxQueued);
  speaker->Release();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(speaker->mu);
    return speaker->written.size() == 1 + TalkCall::kMaxQueued;
  }));
  std::lock_guard lock(speaker->mu);
  EXPECT_EQ(speaker->written.front(), Packet(0));
  for (size_t i = 1; i < speaker->written.size(); ++i) {
    EXPECT_EQ(speaker->written[i], Packet(static_cast<uint8_t>(120 - TalkCall::kMaxQueued + i))) << i;
  }
}

// A call that starts from a remembered "alternate" with open mute: the
// speaker closes at once, the first voiced packet reopens it.
class TalkReopenTest : public TalkCallTest {
 protected:
  std::shared_ptr<TalkCall> OpenMuted() {
    DuplexInfo last{"alternate", 0, true, "measured"};
    auto call = Make({.mode = "full", .codec = "opus", .talking = true, .duplex = true, .last = last});
    EXPECT_TRUE(call->Begin(Speaker(), nullptr, Opener()));
    EXPECT_TRUE(WaitUntil([&] { return record->closed.load() == 1; }));
    return call;
  }
  // Quiet packets set the voice floor (-60 dBFS), loud ones are voice.
  static base::Bytes Quiet(uint8_t tag) { return Packet(tag, 10); }
  static base::Bytes Loud(uint8_t tag) { return Packet(tag, 200); }
};

TEST_F(TalkReopenTest, HoldsAtMostFiftyPacketsOverAReopenAndWritesThemInOrder) {
  auto call = OpenMuted();
  hold.Hold(true);
  std::vector<base::Bytes> sent;
  for (uint8_t i = 0; i < 3; ++i) sent.push_back(Quiet(i));  // the pre-roll
  for (uint8_t i = 3; i < 103; ++i) sent.push_back(Loud(i));
  for (const auto& p : sent) {
    Voice(p);
    ASSERT_TRUE(WaitUntil([&] { return call->Queued() == 0; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return hold.Waiting() == 1; }));
  EXPECT_EQ(call->Held(), TalkCall::kMaxHeld);
  EXPECT_TRUE(record->Packets().empty());
  hold.Release();
  ASSERT_TRUE(WaitUntil([&] { return record->Packets().size() == TalkCall::kMaxHeld; }));
  EXPECT_EQ(record->Packets(), std::vector<base::Bytes>(sent.begin(), sent.begin() + TalkCall::kMaxHeld));
  EXPECT_EQ(record->opened.load(), 2);  // the first speaker and the reopened one
  EXPECT_EQ(call->Held(), 0u);
  // Voice after the reopen goes straight to the speaker.
  Voice(Loud(200));
  ASSERT_TRUE(WaitUntil([&] { return record->Packets().size() == TalkCall::kMaxHeld + 1; }));
}

TEST_F(TalkReopenTest, AReopenThatAnswersLateClosesWhatItOpened) {
  auto call = OpenMuted();
  hold.Hold(false);  // answers, but only after the 4 s
  Voice(Quiet(0));
  Voice(Loud(1));
  ASSERT_TRUE(WaitUntil([&] { return hold.Waiting() == 1; }));
  clock.Advance(std::chrono::milliseconds(4000));
  // Released only once the time-out fired, so the answer is late.
  ASSERT_TRUE(WaitUntil([&] { return hold.Stopped() == 1; }));
  EXPECT_EQ(call->Held(), 2u);
  hold.Release();
  ASSERT_TRUE(WaitUntil([&] { return record->closed.load() == 2 && call->Held() == 0; }));
  EXPECT_TRUE(record->Packets().empty());
}

TEST_F(TalkCallTest, EndsOnceForIdleVoiceAndClosedSession) {
  {
    auto call = Make({.mode = "full"});
    ASSERT_TRUE(call->Begin(Speaker(), nullptr, Opener()));
    const int64_t start = clock.NowMs();
    clock.Advance(std::chrono::seconds(50));
    Voice(Packet(1));  // voice keeps the call alive
    ASSERT_TRUE(WaitUntil([&] {
      if (Ended().empty()) clock.Advance(std::chrono::milliseconds(500));
      return !Ended().empty();
    }));
    EXPECT_EQ(Ended(), std::vector<std::string>{"idle"});
    EXPECT_GT(harness.EndedAt() - (start + 50'000), TalkCall::kIdleMs);
    EXPECT_FALSE(session->HasSink("a"));
    EXPECT_EQ(record->closed.load(), 1);
    EXPECT_FALSE(call->MarkEnded("ended"));  // acts once
    EXPECT_EQ(call->Json(true)["reason"], "idle");
  }
  {
    session = std::make_shared<FakeSession>();
    auto call = Make({.id = "call_0000000000000002", .mode = "half"});
    ASSERT_TRUE(call->Begin(Speaker(), nullptr, Opener()));
    session->done.Fire();
    EXPECT_EQ(harness.WaitEnd(2), "session_closed");
    EXPECT_FALSE(session->HasSink("a"));
    EXPECT_EQ(record->closed.load(), 2);
  }
}

TEST_F(TalkCallTest, ACallEndedWhileItsSpeakerOpenedClosesIt) {
  auto call = Make({.mode = "full"});
  ASSERT_TRUE(call->MarkEnded("replaced"));
  call->Teardown();
  EXPECT_FALSE(call->Begin(Speaker(), nullptr, Opener()));
  EXPECT_EQ(record->opened.load(), 1);
  EXPECT_EQ(record->closed.load(), 1);
  EXPECT_EQ(call->Json(true)["state"], "ended");
}

TEST_F(TalkCallTest, ShowsTheSharedViewersAccountOnlyWhenAskedTo) {
  auto call = Make({.mode = "half", .owner = false, .account_id = "acct-b"});
  EXPECT_EQ(call->Json(false)["by"], json::Json({{"kind", "shared"}}));
  EXPECT_EQ(call->Json(true)["by"], json::Json({{"kind", "shared"}, {"account_id", "acct-b"}}));
  auto owner = Make({.mode = "half", .owner = true});
  EXPECT_EQ(owner->Json(false)["by"], json::Json({{"kind", "owner"}, {"name", "owner"}}));
}

}  // namespace
}  // namespace tavrel::worker
