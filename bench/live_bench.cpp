// Frame fan-out of a camera stream: the cost per frame from the camera's
// track to every subscriber (1, 8 and 64), and the longest time one frame
// takes from the first subscriber called to the last one done.
// One slow subscriber beside a fast one, sharing the tap's delivery thread:
// the camera's side never waits, and the drops land on whole groups of
// pictures, so what the fast subscriber gets still decodes.
// Error-text scrubbing on 1 KB, 64 KB and 1 MB (its cost must stay linear),
// beside a plain copy of the same text as the floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "live/scrub.h"
#include "live/stream.h"
#include "live/test_helpers.h"

namespace {

using namespace tavrel;

void BM_FanOut(benchmark::State& state) {
  const int n = int(state.range(0));
  auto producer = std::make_shared<live::testing::TestProducer>(
      std::vector<live::Media>{live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
  auto stream = live::Stream::New([&](std::stop_token) { return producer; });
  std::atomic<int64_t> delivered{0};
  std::chrono::steady_clock::time_point first_call;
  int64_t longest_ns = 0;
  std::vector<std::function<void()>> unsubs;
  for (int i = 0; i < n; ++i) {
    unsubs.push_back(stream->SubscribeFrames(
        [&, i](const live::Frame& f) {
          benchmark::DoNotOptimize(f.data->size());
          if (i == 0) first_call = std::chrono::steady_clock::now();
          if (i == n - 1) {
            longest_ns = std::max<int64_t>(longest_ns, (std::chrono::steady_clock::now() - first_call).count());
            delivered.fetch_add(1, std::memory_order_release);
          }
        },
        false));
  }
  const std::vector<uint8_t> au = {0, 0, 0, 200, 0x41};
  std::vector<uint8_t> payload = au;
  payload.resize(204, 0x5a);
  int64_t sent = 0;
  for (auto _ : state) {
    producer->Push("video", live::OwnedPacket(payload, uint32_t(sent * 3000)));
    ++sent;
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.counters["longest_fan_out_ns"] = double(longest_ns);
  for (auto& u : unsubs) u();
  stream->Close();
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(8)->Arg(64);

void BM_SlowSubscriber(benchmark::State& state) {
  const auto slow_per_frame = std::chrono::microseconds(state.range(0));
  constexpr int kGop = 30;
  constexpr int kFrames = 3000;
  for (auto _ : state) {
    auto producer = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{
        live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
    auto stream = live::Stream::New([&](std::stop_token) { return producer; });
    std::atomic<int64_t> fast_frames{0}, broken{0}, last_ts{-1};
    auto fast = stream->SubscribeFrames(
        [&](const live::Frame& f) {
          // A frame decodes when it is a keyframe or follows the one before.
          if (!f.keyframe && int64_t(f.timestamp) != last_ts.load() + 1) broken.fetch_add(1);
          last_ts = f.timestamp;
          fast_frames.fetch_add(1);
        },
        false);
    auto slow = stream->SubscribeFrames([&](const live::Frame&) { std::this_thread::sleep_for(slow_per_frame); }, false);
    int64_t longest_push_ns = 0;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> au = {0, 0, 0, 200, uint8_t(i % kGop == 0 ? 0x65 : 0x41)};
      au.resize(204, 0x5a);
      const auto start = std::chrono::steady_clock::now();
      producer->Push("video", live::OwnedPacket(std::move(au), uint32_t(i)));
      longest_push_ns = std::max<int64_t>(longest_push_ns, (std::chrono::steady_clock::now() - start).count());
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));  // about 20,000 frames/s
    }
    const int64_t seen = fast_frames.load();
    while (fast_frames.load() + int64_t(stream->Status().dropped_frames) < kFrames - kGop) std::this_thread::yield();
    state.counters["fast_delivered"] = double(fast_frames.load());
    state.counters["fast_undecodable"] = double(broken.load());
    state.counters["dropped"] = double(stream->Status().dropped_frames);
    state.counters["longest_push_ns"] = double(longest_push_ns);
    benchmark::DoNotOptimize(seen);
    fast();
    slow();
    stream->Close();
  }
}
BENCHMARK(BM_SlowSubscriber)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A camera's reply as it lands in an error: codec names, hex blobs, a URL
// with user information and a JSON secret, repeated to the asked length.
std::string ErrorText(size_t n) {
  const std::string unit =
      "codecs not matched: camera sends [video:H264-" + std::string(200, 'a') + ", audio:" + std::string(64, 'f') +
      "] rtsp://admin:pw@192.168.1.9:554/live {\"password\":\"hunter2\",\"user\":\"a\"} sign=abc&x=1\n";
  std::string text;
  while (text.size() < n) text += unit;
  text.resize(n);
  return text;
}

void BM_Scrub(benchmark::State& state) {
  const std::string text = ErrorText(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(live::Scrub(text, text.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Scrub)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_ScrubFloorCopy(benchmark::State& state) {
  const std::string text = ErrorText(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ScrubFloorCopy)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
