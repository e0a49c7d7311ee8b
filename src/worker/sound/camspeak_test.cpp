#include "worker/sound/camspeak.h"

#include <gtest/gtest.h>

#include <future>

#include "provider/errors.h"
#include "testkit/log_capture.h"
#include "testkit/recording_speaker.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CamSpeechTest : public ::testing::Test {
 protected:
  CamSpeechTest() : cams_(clock_, [this](const std::string&) { return talk_.load(); }) {}

  SpeakerOpen Open() {
    return [this](std::stop_token) { return std::make_unique<testkit::RecordingSpeaker>(rec_, "pcma", clock_); };
  }
  static std::vector<base::Bytes> Packets(int n) {
    std::vector<base::Bytes> p;
    for (int i = 0; i < n; ++i) p.push_back(base::Bytes{uint8_t(i)});
    return p;
  }

  // Runs Speak on a thread and moves the clock through each of its waits
  // in turn, skipping the open's 4 s timer (the first wait). between runs
  // before each advance with the number of the wait and may make it late.
  CameraSpeech Drive(const std::vector<base::Bytes>& packets, int repeat, SpeakerOpen open = nullptr,
                     std::function<milliseconds(int)> between = nullptr) {
    const int64_t start = clock_.NowMs();
    int handled = clock_.SleepCalls() + 1;
    auto f = std::async(std::launch::async, [&] {
      return cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", open ? open : Open(), packets, repeat);
    });
    const auto limit = std::chrono::steady_clock::now() + seconds(20);
    while (f.wait_for(milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "speech did not end";
        cams_.Interrupt("cam1");
        break;
      }
      if (clock_.SleepCalls() > handled) {
        const auto d = clock_.WaitForSleepCall(++handled);
        clock_.Advance(d + (between ? between(handled) : milliseconds(0)));
      } else {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    auto out = f.get();
    elapsed_ = clock_.NowMs() - start;
    return out;
  }

  std::vector<int64_t> Offsets() {
    std::vector<int64_t> t = rec_->Times();
    for (auto& v : t) v -= t.empty() ? 0 : rec_->Times().front();
    return t;
  }

  base::FakeClock clock_;
  std::atomic<bool> talk_{false};
  std::shared_ptr<testkit::SpeakerRecord> rec_ = std::make_shared<testkit::SpeakerRecord>();
  CamSpeech cams_;
  int64_t elapsed_ = 0;
};

TEST_F(CamSpeechTest, PacesPacketsEveryTwentyMillisecondsAndLingers) {
  testkit::LogCapture logs;
  const auto out = Drive(Packets(5), 1);
  EXPECT_TRUE(out.result.ok) << out.result.error;
  EXPECT_FALSE(out.fall_back);
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 20, 40, 60, 80}));
  EXPECT_EQ(out.result.duration_ms, 80 + 300);
  EXPECT_EQ(rec_->closed.load(), 1);
  EXPECT_EQ(logs.With({"camera speech", "packets=5", "ok=true"}).size(), 1u);
}

TEST_F(CamSpeechTest, RepeatsWithFourHundredMillisecondPauses) {
  const auto out = Drive(Packets(2), 3);
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 20, 440, 460, 880, 900}));
  EXPECT_EQ(out.result.duration_ms, 900 + 300);
}

TEST_F(CamSpeechTest, ALateWriteDoesNotStretchTheRest) {
  // The third wait runs 50 ms late: the next packets keep their places.
  const auto out = Drive(Packets(6), 1, nullptr,
                         [](int wait) { return wait == 3 ? milliseconds(50) : milliseconds(0); });
  EXPECT_TRUE(out.result.ok);
  EXPECT_EQ(Offsets(), (std::vector<int64_t>{0, 20, 90, 90, 90, 100}));
}

TEST_F(CamSpeechTest, ATalkCallStopsItAtTheNextPacket) {
  testkit::LogCapture logs;
  const auto out = Drive(Packets(50), 1, nullptr, [this](int wait) {
    if (wait == 4) talk_ = true;  // before the fourth packet
    return milliseconds(0);
  });
  EXPECT_FALSE(out.result.ok);
  EXPECT_EQ(out.result.error, "busy");
  EXPECT_EQ(rec_->Packets().size(), 3u);
  EXPECT_EQ(rec_->closed.load(), 1);
  EXPECT_EQ(logs.With({"camera speech", "error=busy"}).size(), 1u);

  // And a new one refuses before opening.
  const auto next = cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", Open(), Packets(2), 1);
  EXPECT_EQ(next.result.error, "busy");
  EXPECT_EQ(rec_->opened.load(), 1);
}

TEST_F(CamSpeechTest, InterruptReturnsOnceTheSpeakerIsClosed) {
  auto f = std::async(std::launch::async, [&] {
    return cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", Open(), Packets(100), 1);
  });
  clock_.WaitForSleepCall(2);  // waiting for the second packet
  cams_.Interrupt("cam1");
  EXPECT_EQ(rec_->closed.load(), 1);
  EXPECT_EQ(f.get().result.error, "busy");
  EXPECT_EQ(rec_->Packets().size(), 1u);
  cams_.Interrupt("cam1");  // nothing plays: returns at once
}

TEST_F(CamSpeechTest, StopsAtThePlayDeadline) {
  const auto out = Drive(Packets(2000), 1);
  EXPECT_EQ(out.result.error, "timeout");
  EXPECT_EQ(rec_->Packets().size(), 1500u);  // 30 s of 20 ms packets
  EXPECT_EQ(out.result.duration_ms, 30'000);
}

TEST_F(CamSpeechTest, AFailedWriteIsSoundFailed) {
  rec_->fail_writes = true;
  const auto out = Drive(Packets(5), 1);
  EXPECT_EQ(out.result.error, "sound_failed");
  EXPECT_FALSE(out.fall_back);
  EXPECT_EQ(rec_->closed.load(), 1);
}

TEST_F(CamSpeechTest, OpenFailuresFallBackUnlessTheSpeakerIsBusy) {
  struct Case {
    const char* name;
    SpeakerOpen open;
    std::string error;
    bool fall_back;
  };
  const Case cases[] = {
      {"busy", [](std::stop_token) -> std::unique_ptr<provider::Speaker> { throw Error(provider::kErrSpeakerBusy); },
       "busy", false},
      {"not up", [](std::stop_token) -> std::unique_ptr<provider::Speaker> {
         throw Error("the camera connection is not up");
       },
       "sound_unavailable", true},
      {"no speaker", [](std::stop_token) { return std::unique_ptr<provider::Speaker>(); }, "sound_unavailable", true},
  };
  for (const auto& c : cases) {
    const auto out = Drive(Packets(3), 1, c.open);
    EXPECT_EQ(out.result.error, c.error) << c.name;
    EXPECT_EQ(out.fall_back, c.fall_back) << c.name;
  }
}

TEST_F(CamSpeechTest, AnOpenThatHangsEndsAfterFourSeconds) {
  auto hangs = [](std::stop_token stop) -> std::unique_ptr<provider::Speaker> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    throw Error("fake: open given up");
  };
  auto f = std::async(std::launch::async, [&] {
    return cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", hangs, Packets(3), 1);
  });
  EXPECT_EQ(clock_.WaitForSleepCall(1), seconds(4));
  clock_.Advance(seconds(4));
  const auto out = f.get();
  EXPECT_EQ(out.result.error, "sound_unavailable");
  EXPECT_TRUE(out.fall_back);
  EXPECT_EQ(out.result.duration_ms, 4000);
}

TEST_F(CamSpeechTest, TheTokenIsWaitedForAtMostTwentySeconds) {
  std::promise<void> release;
  auto held = release.get_future().share();
  auto slow = [&, held](std::stop_token) {
    held.wait();
    return std::make_unique<testkit::RecordingSpeaker>(rec_, "pcma", clock_);
  };
  auto first = std::async(std::launch::async, [&] {
    return cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", slow, Packets(1), 1);
  });
  clock_.WaitForSleepers(1);  // the first holds the token and is opening
  auto second = std::async(std::launch::async, [&] {
    return cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam1", Open(), Packets(1), 1);
  });
  clock_.WaitForSleepers(2);
  // Another camera is not held up.
  EXPECT_TRUE(cams_.Speak(base::Deadline::In(seconds(50), {}, clock_), "cam2",
                          [](std::stop_token) { return std::unique_ptr<provider::Speaker>(); }, Packets(1), 1)
                  .fall_back);
  release.set_value();
  clock_.Advance(seconds(20));
  const auto busy = second.get();
  EXPECT_EQ(busy.result.error, "sound_busy");
  EXPECT_EQ(busy.result.duration_ms, 20'000);
  // The first plays its packet and lingers.
  for (int i = 0; i < 1000 && first.wait_for(milliseconds(1)) != std::future_status::ready; ++i)
    clock_.Advance(milliseconds(100));
  EXPECT_TRUE(first.get().result.ok);
}

TEST_F(CamSpeechTest, CooldownKeysLastTenSeconds) {
  EXPECT_TRUE(cams_.TakeCooldown("checkin:rule_1:per_a"));
  EXPECT_FALSE(cams_.TakeCooldown("checkin:rule_1:per_a"));
  EXPECT_TRUE(cams_.TakeCooldown("checkin:rule_1:per_b"));
  clock_.Advance(seconds(10) - milliseconds(1));
  EXPECT_FALSE(cams_.TakeCooldown("checkin:rule_1:per_a"));
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(cams_.TakeCooldown("checkin:rule_1:per_a"));
}

}  // namespace
}  // namespace tavrel::worker
