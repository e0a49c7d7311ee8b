// Frames data channels as the hub drives them. Each viewer is a link of
// our own SCTP over DTLS 1.2 to an in-process viewer that decrypts and
// acknowledges on a thread of its own; the hub side encrypts on the thread
// that calls SendBinary.
// - BM_FrameWrite/<bytes>: one FrameSender::Write of an access unit of 2 KB,
//   100 KB or 500 KB on an open channel through the send lanes (the time
//   it holds the hub lock; the sends run on a pool); BM_SendBinaryOnly is
//   the same bytes as bare 16 KB SendBinary calls on the caller's thread,
//   which is what a write cost when it sent itself.
// - BM_HubLockSixteenChannels: a real Stream playing 4 Mbit/s, 30 fps
//   H.264 (a 100 KB keyframe a second) for 3 s to 16 frames slots on one
//   camera, one of whose viewers has stalled (its link loses everything):
//   hub_lock_max_us / p99 / p50 from the first subscriber called to the
//   last one done (the frame delivery every subscriber of the camera
//   shares). sink:1 is the product (SendLanes); sink:0 viewers that
//   take everything at once (the slots' and senders' own work); sink:2
//   sends on the delivery thread itself. Video tracks through the video
//   fanout are BM_CameraToViewers in live_sessions_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "live/frames_slot.h"
#include "live/rtc_core.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "dtls_link.h"
#include "webrtc/data_channel.h"
#include "webrtc/data_channel_open.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/loopback_testing.h"
#include "webrtc/sctp_transport.h"

namespace {

using namespace tavrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using Link = bench::DtlsLink;

live::Frame UnitOf(size_t bytes, bool keyframe) {
  auto data = std::make_shared<Bytes>(bytes, 0x5a);
  (*data)[0] = 0, (*data)[1] = 0, (*data)[2] = 0, (*data)[3] = 1, (*data)[4] = keyframe ? 0x65 : 0x41;
  live::Frame f;
  f.codec = "H264";
  f.data = std::move(data);
  f.keyframe = keyframe;
  return f;
}

void BM_FrameWrite(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  Link link("frames:bench:hd");
  live::TaskPool pool(2);
  live::SendLanes lanes(pool, 2);
  auto sink = lanes.Sink(link.channel());
  live::FrameSender sender(sink, base::SystemClock());
  sender.Reset("bench", "hd", nullptr, false, false);
  sender.Write(UnitOf(bytes, true));
  auto unit = UnitOf(bytes, false);
  for (auto _ : state) {
    // An open channel, as a viewer keeping up sees it.
    while (sink->BufferedAmount() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t0 = Clock::now();
    sender.Write(unit);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  pool.Close();
  auto c = sender.TakeCounts();
  state.counters["dropped"] = double(c.dropped);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_FrameWrite)->Arg(2 << 10)->Arg(100 << 10)->Arg(500 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SendBinaryOnly(benchmark::State& state) {
  const size_t bytes = size_t(state.range(0));
  Link link("frames:bench:hd");
  Bytes message(live::kFrameMessageBytes, 0x5a);
  for (auto _ : state) {
    link.DrainTo(0);
    auto t0 = Clock::now();
    for (size_t at = 0; at < bytes; at += live::kFragmentBytes) {
      size_t n = std::min(bytes - at, live::kFragmentBytes) + live::kFrameHeaderBytes;
      link.channel()->SendBinary(std::span<const uint8_t>(message.data(), n));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_SendBinaryOnly)->Arg(2 << 10)->Arg(100 << 10)->Arg(500 << 10)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A viewer that takes everything at once: the sender's own work alone.
class NullSink : public live::FrameSink {
 public:
  size_t BufferedAmount() const override { return 0; }
  bool SendBinary(std::span<const uint8_t>) override { return true; }
  bool SendText(std::string_view) override { return true; }
};

// A data channel sent to on the caller's thread: SCTP and DTLS inside the
// frame delivery, as before the queued sink.
class DirectSink : public live::FrameSink {
 public:
  explicit DirectSink(std::shared_ptr<webrtc::DataChannel> c) : channel_(std::move(c)) {}
  size_t BufferedAmount() const override { return channel_->BufferedAmount(); }
  bool SendBinary(std::span<const uint8_t> d) override { return channel_->SendBinary(d); }
  bool SendText(std::string_view t) override { return channel_->SendText(t); }

 private:
  std::shared_ptr<webrtc::DataChannel> channel_;
};

// What a frames slot needs of its session: one camera.
class Host : public live::SlotHost {
 public:
  explicit Host(std::shared_ptr<live::Stream> s) : stream_(std::move(s)) {}
  bool HasSource() const override { return true; }
  std::shared_ptr<live::Stream> Source(const std::string&, const std::string&) override { return stream_; }
  std::function<void()> Watch(const std::string&) override { return nullptr; }
  void Publish(const live::SlotState&) override {}

 private:
  std::shared_ptr<live::Stream> stream_;
};

// A 4 Mbit/s, 30 fps second in the camera's length-prefixed form: a 100 kB
// keyframe and 29 slices sharing the rest.
std::vector<Bytes> OneSecond() {
  std::vector<Bytes> out;
  auto unit = [](uint8_t nal, size_t size) {
    Bytes b = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), nal};
    b.resize(4 + size, 0x5a);
    return b;
  };
  Bytes key = unit(0x67, 24);
  for (const auto& u : {unit(0x68, 6), unit(0x65, 100'000)}) key.insert(key.end(), u.begin(), u.end());
  key[5] = 0x64, key[6] = 0x00, key[7] = 0x28;  // SPS: profile 100, level 4.0
  out.push_back(key);
  for (int i = 0; i < 29; ++i) out.push_back(unit(0x41, (4'000'000 / 8 - 100'000) / 29));
  return out;
}

void BM_HubLockSixteenChannels(benchmark::State& state) {
  constexpr int kChannels = 16;
  const int64_t mode = state.range(0);  // 0 null sinks, 1 queued (the product), 2 direct
  live::RtcCore core(base::SystemClock(), webrtc::testing::LoopbackPortOptions());
  auto producer = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{
      live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
  auto stream = live::Stream::New([&](std::stop_token) { return producer; });
  auto host = std::make_shared<Host>(stream);
  auto flag = std::make_shared<std::atomic<bool>>(false);

  std::atomic<int64_t> lock_start{0};
  std::mutex holds_mu;
  std::vector<int64_t> holds_ns;
  auto first = stream->SubscribeFrames([&](const live::Frame&) { lock_start.store(Clock::now().time_since_epoch().count()); },
                                       false);
  producer->WaitStarted();
  std::vector<std::unique_ptr<Link>> links;
  std::vector<std::shared_ptr<live::FramesSlot>> slots;
  for (int i = 0; i < kChannels; ++i) {
    std::shared_ptr<live::FrameSink> sink = std::make_shared<NullSink>();
    if (mode != 0) {
      links.push_back(std::make_unique<Link>("frames:cam" + std::to_string(i) + ":hd"));
      if (i == kChannels / 2) links.back()->stalled = true;
      if (mode == 1) sink = core.frame_lanes.Sink(links.back()->channel());
      if (mode == 2) sink = std::make_shared<DirectSink>(links.back()->channel());
    }
    auto slot = std::make_shared<live::FramesSlot>(host, core, "frames:cam:hd", sink, nullptr, flag);
    slot->Point("cam", "hd", slot->Ask());
    slots.push_back(slot);
  }
  auto last = stream->SubscribeFrames(
      [&](const live::Frame&) {
        int64_t d = Clock::now().time_since_epoch().count() - lock_start.load();
        std::lock_guard lock(holds_mu);
        holds_ns.push_back(d);
      },
      false);
  auto second = OneSecond();
  uint32_t ts = 0;
  for (auto _ : state) {
    for (int s = 0; s < 3; ++s) {
      for (const auto& f : second) {
        producer->Push("video", live::OwnedPacket(f, ts += 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(holds_mu);
    std::sort(holds_ns.begin(), holds_ns.end());
    state.counters["frames"] = double(holds_ns.size());
    if (!holds_ns.empty()) {
      state.counters["hub_lock_max_us"] = double(holds_ns.back()) / 1e3;
      state.counters["hub_lock_p99_us"] = double(holds_ns[size_t(double(holds_ns.size() - 1) * 0.99)]) / 1e3;
      state.counters["hub_lock_p50_us"] = double(holds_ns[holds_ns.size() / 2]) / 1e3;
    }
  }
  int64_t stalled_dropped = 0, others_dropped = 0;
  for (int i = 0; i < kChannels; ++i) {
    auto t = slots[size_t(i)]->TakeTile();
    (i == kChannels / 2 ? stalled_dropped : others_dropped) += t.dropped;
  }
  state.counters["stalled_dropped"] = double(stalled_dropped);
  state.counters["others_dropped"] = double(others_dropped);
  for (auto& s : slots) s->Close(false);
  first();
  last();
  stream->Close();
  core.tasks.Close();
  core.media.Close();
}
BENCHMARK(BM_HubLockSixteenChannels)->ArgName("sink")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
