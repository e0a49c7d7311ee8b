// The voice path of a talk call on the media port's one network thread:
// what FromApp costs per packet of the viewer's voice before the call's
// writer task takes it (a talk channel's bare payload, an m-line's RTP
// through the depacketizer, and automatic duplex with its voice gate).
// Goal: at most 5 µs. The reference is the least any hand-off costs: a
// mutex and a bounded deque of copies, no call around it.
#include <benchmark/benchmark.h>

#include <deque>
#include <thread>

#include "live/timer_queue.h"
#include "worker/talk/talk_call.h"

namespace tavrel::worker {
namespace {

// 120 bytes of one 20 ms Opus frame (TOC 0x78: one frame, mono).
std::vector<uint8_t> OpusPayload() {
  std::vector<uint8_t> p(120, 0x55);
  p[0] = 0x78;
  return p;
}

class NullSession final : public TalkSession {
 public:
  const base::Signal& Done() const override { return done_; }
  void SetAudioSink(const std::string&, live::AudioSink) override {}
  live::RtcSession::TalkAnswer Talk(std::string_view, const std::string&, const std::string&) override { return {}; }
  live::TalkLine TalkChannel(const std::string&, const std::string&) override { return {}; }

 private:
  base::Signal done_;
};

class NullSpeaker final : public provider::Speaker {
 public:
  void Close() override {}
  std::string Codec() override { return "opus"; }
  void Flush() override {}
  void Write(std::span<const uint8_t>) override {}
};

// A live call whose tasks run on threads of its own.
struct Bench {
  explicit Bench(TalkCallSpec spec) {
    TalkCallEnv env;
    env.clock = &base::SystemClock();
    env.timers = &timers;
    env.start = [this](std::function<void(std::stop_token)> fn) {
      std::lock_guard lock(mu);
      threads.emplace_back([fn = std::move(fn)](std::stop_token stop) { fn(stop); });
    };
    spec.id = "call_0000000000000001";
    spec.did = "101";
    spec.codec = "opus";
    spec.mid = "a";
    spec.mode = "full";
    spec.talking = true;
    call = TalkCall::New(std::move(spec), std::make_shared<NullSession>(), std::move(env));
    call->Begin(std::make_unique<NullSpeaker>(), nullptr, nullptr);
  }
  ~Bench() {
    call->MarkEnded("ended");
    call->Teardown();
    std::lock_guard lock(mu);
    threads.clear();
  }
  live::TimerQueue timers{base::SystemClock()};
  std::mutex mu;
  std::vector<std::jthread> threads;
  std::shared_ptr<TalkCall> call;
};

// Packets of the viewer's voice into a call, as RTP of an m-line or as a
// talk channel's bare payloads.
void Voice(benchmark::State& state, TalkCallSpec spec) {
  const bool rtp = !spec.channel;
  Bench b(std::move(spec));
  const std::vector<uint8_t> payload = OpusPayload();
  webrtc::RtpView p;
  p.payload = payload;
  p.payload_type = rtp ? 111 : 0;
  p.ssrc = rtp ? 1 : 0;
  for (auto _ : state) {
    if (rtp) {
      ++p.sequence;
      p.timestamp += 960;
    }
    b.call->FromApp(p);
  }
  state.counters["queued"] = double(b.call->Queued());
}

void BM_VoiceChannelPacket(benchmark::State& state) { Voice(state, {.channel = true}); }
BENCHMARK(BM_VoiceChannelPacket);
void BM_VoiceRtpPacket(benchmark::State& state) { Voice(state, {.channel = false}); }
BENCHMARK(BM_VoiceRtpPacket);
// Automatic duplex: its voice gate holds back this steady, unvoiced level.
void BM_VoiceAutoDuplexPacket(benchmark::State& state) { Voice(state, {.channel = true, .duplex = true}); }
BENCHMARK(BM_VoiceAutoDuplexPacket);

// The reference: a bare bounded hand-off of a copy.
void BM_BareHandOff(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> queue;
  const std::vector<uint8_t> payload(120, 0x55);
  for (auto _ : state) {
    std::lock_guard lock(mu);
    queue.emplace_back(payload);
    if (queue.size() > TalkCall::kMaxQueued) queue.pop_front();
  }
}
BENCHMARK(BM_BareHandOff);

}  // namespace
}  // namespace tavrel::worker
