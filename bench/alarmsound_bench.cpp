// CPU per second of camera audio for alarm listening: decoding and detection
// of 8 kHz PCMA packets and of 16 kHz Opus packets, for 1 and 32
// listeners. The libopus decoder alone on the same packets is the baseline.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>

#include "alarmsound/listener.h"
#include "alarmsound/synth.h"
#include "codec/g711.h"

namespace {

using tavrel::alarmsound::Alarm;
using tavrel::alarmsound::Listener;

constexpr int kSeconds = 10;

std::vector<int16_t> Sound(int64_t rate) {
  Alarm a{.kind = "smoke", .sample_rate = rate, .level_dbfs = -30, .lead_seconds = 0.5};
  auto s = a.Samples();
  std::vector<int16_t> pcm(size_t(kSeconds * rate), 0);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(37 * std::sin(double(i) * 0.7));  // room hiss
  tavrel::alarmsound::Mix(pcm, s, 0, 0);
  return pcm;
}

std::vector<std::vector<uint8_t>> PcmaPackets() {
  auto pcm = Sound(8000);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    std::vector<uint8_t> p;
    for (size_t i = at; i < at + 160; ++i) p.push_back(tavrel::codec::AlawEncode(pcm[i]));
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::vector<uint8_t>> OpusPackets() {
  auto pcm = Sound(48000);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
    std::vector<uint8_t> p(1500);
    p.resize(size_t(opus_encode(enc, pcm.data() + at, 960, p.data(), int(p.size()))));
    out.push_back(std::move(p));
  }
  opus_encoder_destroy(enc);
  return out;
}

// Items are seconds of audio per camera, so the time per item is the CPU
// per second of audio per camera.
void Listen(benchmark::State& state, const char* codec, int64_t rate, const std::vector<std::vector<uint8_t>>& packets) {
  const int listeners = int(state.range(0));
  for (auto _ : state) {
    std::vector<Listener> ls(listeners);
    for (size_t i = 0; i < packets.size(); ++i)
      for (Listener& l : ls) benchmark::DoNotOptimize(l.OnPacket(codec, rate, 1, packets[i], int64_t(i) * 20));
  }
  state.SetItemsProcessed(state.iterations() * kSeconds * listeners);
}

void BM_ListenPcma8k(benchmark::State& state) {
  static const auto packets = PcmaPackets();
  Listen(state, "pcma", 8000, packets);
}
void BM_ListenOpus16k(benchmark::State& state) {
  static const auto packets = OpusPackets();
  Listen(state, "opus", 48000, packets);
}
// The baseline: libopus decoding the same packets to 16 kHz, nothing else.
void BM_OpusDecodeOnly(benchmark::State& state) {
  static const auto packets = OpusPackets();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(16000, 1, &err);
  std::vector<int16_t> out(1920);
  for (auto _ : state)
    for (const auto& p : packets) benchmark::DoNotOptimize(opus_decode(dec, p.data(), int(p.size()), out.data(), 1920, 0));
  opus_decoder_destroy(dec);
  state.SetItemsProcessed(state.iterations() * kSeconds);
}

BENCHMARK(BM_ListenPcma8k)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenOpus16k)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpusDecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
