// The fixture of the decoder tests that run the scripted fake ffmpeg on a
// FakeClock: packets, steps of the clock that wait for the feeder, and what
// the fake recorded of its runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "testkit/scoped_env.h"
#include "testkit/tempdir.h"
#include "vision/decode/decoder.h"
#include "vision/decode/decoder_testing.h"

namespace tavrel::decode {

class FakeFFmpegTest : public ::testing::Test {
 protected:
  FakeFFmpegTest() { env_.Set("FAKE_FFMPEG_LOG", (dir_.path() / "runs").string()); }

  Config MakeConfig(const std::string& script) {
    env_.Set("FAKE_FFMPEG_SCRIPT", script);
    Config c;
    c.codec = "H264";
    c.width = 4;
    c.height = 2;
    c.ffmpeg = TAVREL_FAKE_FFMPEG;
    c.clock = &clock_;
    c.logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
      log_times_.push_back(clock_.NowMs());
    };
    return c;
  }
  std::unique_ptr<Decoder> Make(const std::string& script = "", const std::function<void(Config&)>& adjust = {}) {
    Config c = MakeConfig(script);
    if (adjust) adjust(c);
    return Decoder::New(std::move(c));
  }

  // A started decoder in ModePaced without a rate limit.
  std::unique_ptr<Decoder> StartPaced(const std::string& script = "", const std::function<void(Config&)>& adjust = {}) {
    auto d = Make(script, adjust);
    d->SetMode(Mode::kPaced, 0);
    d->Start();
    return d;
  }
  // Pushes a group of n packets from packet 0: a key frame, then deltas.
  void PushGroup(Decoder& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) Push(d, i == 0 ? Key(i) : Delta(i));
  }

  // A key frame (IDR slice) or a delta frame, 3600 ticks (25 fps) apart.
  static Packet Key(uint32_t i) { return Pkt(i, true); }
  static Packet Delta(uint32_t i) { return Pkt(i, false); }
  static Packet Pkt(uint32_t i, bool key) {
    auto data = std::make_shared<base::Bytes>(
        base::Bytes{0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88, uint8_t(i), uint8_t(i >> 8), 0x80});
    return Packet{"H264", std::move(data), i * 3600, key};
  }

  // A delta frame after a recovery point SEI, as intra refresh sends them.
  static Packet Recovery(uint32_t i) {
    auto data = std::make_shared<base::Bytes>(base::Bytes{0, 0, 0, 1, 0x06, 0x06, 0x01, 0xc4, 0x80, 0, 0, 0, 1, 0x41,
                                                          0x88, uint8_t(i), uint8_t(i >> 8), 0x80});
    return Packet{"H264", std::move(data), i * 3600, false};
  }

  template <typename F>
  static bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Pushes and waits until the feeder has handled it.
  void Push(Decoder& d, Packet p) {
    d.Push(std::move(p));
    ASSERT_TRUE(WaitFor([&] { return DecoderTesting::CaughtUp(d); }));
  }
  // Moves the clock (at least one tick) and waits for the feeder's round.
  void Step(Decoder& d, int ms = 50) {
    clock_.Advance(std::chrono::milliseconds(ms));
    const int64_t t = clock_.NowMs();
    ASSERT_TRUE(WaitFor([&] { return DecoderTesting::SeenMs(d) >= t; }));
  }
  // Waits until a picture waits for its checksum line: the picture reader
  // sleeps on the clock beside the idle feeder.
  void WaitForLineWait() { clock_.WaitForSleepers(2); }
  bool WaitStats(Decoder& d, const std::function<bool(const Stats&)>& pred) {
    return WaitFor([&] { return pred(d.GetStats()); });
  }

  // One entry per run of the fake: its pid and its arguments.
  struct Run {
    int pid = 0;
    std::vector<std::string> args;
  };
  std::vector<Run> Runs() {
    std::vector<Run> runs;
    std::ifstream in(dir_.path() / "runs");
    for (std::string line; std::getline(in, line);) {
      Run r;
      size_t at = line.find('|');
      r.pid = std::stoi(line.substr(0, at));
      while (at != std::string::npos) {
        const size_t next = line.find('|', at + 1);
        r.args.push_back(line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
      }
      runs.push_back(std::move(r));
    }
    return runs;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Log lines holding the text, with the clock reading of each.
  std::vector<int64_t> LoggedAt(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> at;
    for (size_t i = 0; i < logs_.size(); ++i)
      if (logs_[i].find(text) != std::string::npos) at.push_back(log_times_[i]);
    return at;
  }

  base::FakeClock clock_;
  testkit::TempDir dir_;
  testkit::ScopedEnv env_;

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int64_t> log_times_;
};

}  // namespace tavrel::decode
