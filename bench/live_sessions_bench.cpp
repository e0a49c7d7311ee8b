// One 1080p, 4 Mbit/s, 30 fps H.264 camera to N viewers' video tracks
// (1, 64, 512) through the stream's frame hub and its video fanout: each
// frame packetized once, then numbered, kept for NACKs, protected with the
// viewer's own SRTP keys and sent on one shared UDP socket to a loopback
// sink nobody reads, as the media port does. Counters:
// - viewer_streams_per_core: viewer-streams of this camera one core feeds
//   (seconds of video × N ÷ CPU seconds of the whole process);
// - p99_added_ms: from the camera's frame entering the stream to the last
//   viewer's last packet of it leaving (handed to the send batch; the
//   batch's last system call, at most 128 datagrams, is not counted);
//   delta_p99_ms and key_max_ms split it into frames between keyframes
//   and keyframes (3 of the 90 frames, so they are the p99);
// - kib_per_viewer: resident memory per viewer after 4 s of video (the
//   NACK history is full by then);
// - hub_lock_max_us: the longest time a frame kept the frame hub's lock,
//   with one viewer stalled (its sends refused).
// BM_PerViewerPacketizing is the path without the fanout, as
// BM_VideoStreamSecond measures it: packetize per viewer, same outputs.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <fstream>
#include <thread>
#include <vector>

#include "codec/nal.h"
#include "live/rtc_core.h"
#include "srtp_udp_output.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "live/video_fanout.h"
#include "webrtc/h264_packetizer.h"
#include "webrtc/local_track.h"
#include "webrtc/loopback_testing.h"
#include "webrtc/rtp_stream_sender.h"

namespace tavrel::webrtc {
// The test-only way to bind a track to a sender of our own.
struct LocalTrackTesting {
  static void Bind(LocalTrack& t, std::shared_ptr<RtpStreamSender> s, std::vector<OfferedCodec> c) {
    t.Bind(std::move(s), std::move(c));
  }
};
}  // namespace tavrel::webrtc

namespace {

using namespace tavrel;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int64_t RssKib() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A 4 Mbit/s, 30 fps second: a 100 kB keyframe (SPS of 1080p High) and 29
// slices sharing the rest.
std::vector<Bytes> OneSecondOfVideo() {
  std::vector<Bytes> frames;
  auto au = [](std::initializer_list<std::pair<Bytes, size_t>> units) {
    Bytes b;
    for (auto& [head, size] : units) {
      b.insert(b.end(), {0, 0, 0, 1});
      b.insert(b.end(), head.begin(), head.end());
      b.resize(b.size() + size - head.size(), 0x5A);
    }
    return b;
  };
  frames.push_back(au({{{0x67, 0x64, 0x00, 0x28}, 24}, {{0x68}, 6}, {{0x65}, 100'000}}));
  size_t rest = (4'000'000 / 8 - 100'000) / 29;
  for (int i = 0; i < 29; ++i) frames.push_back(au({{{0x41}, rest}}));
  return frames;
}

size_t PacketsOf(const Bytes& frame) {
  size_t n = 0;
  webrtc::NalPacketizer p = webrtc::NewH264Packetizer();
  p.Packetize(frame, [&](std::span<const uint8_t>, bool) { ++n; });
  return n;
}

void BM_CameraToViewers(benchmark::State& state) {
  const int n = int(state.range(0));
  const size_t lanes = size_t(state.range(1));
  const bool gcm = state.range(2) != 0;
  const auto srtp = state.range(3) != 0 ? bench::Srtp::kOwn : bench::Srtp::kLibsrtp2;
  state.SetLabel(bench::SuiteLabel(gcm, srtp));
  const int seconds = 3;
  bench::Socket sock;
  live::RtcCore core(base::SystemClock(), webrtc::testing::LoopbackPortOptions());

  auto producer = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{
      live::testing::RecvMedia("video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
  auto stream = live::Stream::New([&](std::stop_token) { return producer; });

  // The hub lock: from the first subscriber called to the last one done.
  std::atomic<int64_t> lock_start{0}, lock_max{0};
  std::mutex holds_mu;
  std::vector<int64_t> holds_ns;
  auto first = stream->SubscribeFrames(
      [&](const live::Frame&) { lock_start.store(Clock::now().time_since_epoch().count()); }, false);
  std::vector<Bytes> second = OneSecondOfVideo();
  std::vector<size_t> packets;
  for (const auto& f : second) packets.push_back(PacketsOf(f));

  int64_t rss_before = RssKib();
  auto fanout = std::make_shared<live::VideoFanout>(stream, core.media, lanes);
  std::vector<std::unique_ptr<bench::SrtpUdpOutput>> outputs;
  std::vector<std::shared_ptr<live::FanoutSink>> sinks;
  for (int i = 0; i < n; ++i) {
    bool stalled = n > 1 && i == n / 2;
    outputs.push_back(std::make_unique<bench::SrtpUdpOutput>(sock.fd, stalled, gcm, bench::PathToSink(*core.port, sock), srtp));
    webrtc::RtpSenderConfig config;
    config.ssrc = 0x1000 + uint32_t(i);
    config.payload_type = 102;
    config.abs_send_time_id = 3;
    auto sender = std::make_shared<webrtc::RtpStreamSender>(config, *outputs.back(), base::SystemClock());
    auto track = webrtc::LocalTrack::VideoChosenAtBind("v" + std::to_string(i), "bench");
    webrtc::LocalTrackTesting::Bind(*track, sender, {webrtc::OfferedCodec{102, webrtc::H264Codec("640028")}});
    auto sink = std::make_shared<live::FanoutSink>();
    sink->track = track;
    fanout->Add(sink);
    sinks.push_back(sink);
  }
  auto last = stream->SubscribeFrames(
      [&](const live::Frame&) {
        int64_t d = Clock::now().time_since_epoch().count() - lock_start.load();
        if (d > lock_max.load()) lock_max.store(d);
        std::lock_guard lock(holds_mu);
        holds_ns.push_back(d);
      },
      false);
  producer->WaitStarted();

  // The frame is out when every viewer (but the stalled one) has all its
  // packets, whichever lane serves it; its latency is the latest of the
  // viewers' last packets.
  auto served = [&](size_t f, const std::vector<uint64_t>& start) {
    for (int i = 0; i < n; ++i) {
      if (n > 1 && i == n / 2) continue;
      if (outputs[size_t(i)]->packets.load(std::memory_order_acquire) < start[size_t(i)] + packets[f]) return false;
    }
    return true;
  };
  std::vector<Bytes> prefixed;
  // As a camera delivering whole frames sends them.
  for (const auto& f : second) prefixed.push_back(codec::AnnexBToLengthPrefixed(f));
  std::vector<uint64_t> sent_before(static_cast<size_t>(n));
  std::vector<double> latencies_ms, key_ms, delta_ms;
  uint32_t ts = 0;
  auto send_second = [&](bool measured) {
    for (size_t f = 0; f < second.size(); ++f) {
      for (int i = 0; i < n; ++i) sent_before[size_t(i)] = outputs[size_t(i)]->packets.load();
      auto t0 = Clock::now();
      producer->Push("video", live::OwnedPacket(prefixed[f], ts += 3000));
      // The latency is read from the packets' own times, so a coarse
      // wait costs no precision, only less of the harness's CPU.
      while (!served(f, sent_before)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!measured) continue;
      int64_t last_ns = 0;
      for (const auto& o : outputs) last_ns = std::max(last_ns, o->last_ns.load());
      latencies_ms.push_back(double(last_ns - t0.time_since_epoch().count()) / 1e6);
      (f == 0 ? key_ms : delta_ms).push_back(latencies_ms.back());
    }
  };
  send_second(false);  // threads, SRTP streams and histories made
  double cpu = 0;
  int64_t frames_sent = 0;
  for (auto _ : state) {
    double cpu0 = CpuSeconds();
    for (int s = 0; s < seconds; ++s) send_second(true);
    cpu += CpuSeconds() - cpu0;
    frames_sent += seconds * int64_t(second.size());
  }
  int64_t rss_after = RssKib();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  double video_seconds = double(frames_sent) / 30.0;
  state.counters["viewer_streams_per_core"] = video_seconds * n / cpu;
  state.counters["p99_added_ms"] = latencies_ms[size_t(double(latencies_ms.size() - 1) * 0.99)];
  std::sort(delta_ms.begin(), delta_ms.end());
  state.counters["delta_p99_ms"] = delta_ms[size_t(double(delta_ms.size() - 1) * 0.99)];
  state.counters["key_max_ms"] = *std::max_element(key_ms.begin(), key_ms.end());
  state.counters["kib_per_viewer"] = double(rss_after - rss_before) / n;
  state.counters["hub_lock_max_us"] = double(lock_max.load()) / 1e3;
  std::sort(holds_ns.begin(), holds_ns.end());
  state.counters["hub_lock_p99_us"] = double(holds_ns[size_t(double(holds_ns.size() - 1) * 0.99)]) / 1e3;
  state.counters["hub_lock_p50_us"] = double(holds_ns[holds_ns.size() / 2]) / 1e3;
  state.counters["dropped_frames"] = double(fanout->dropped());
  for (auto& s : sinks) fanout->Remove(s);
  first();
  last();
  stream->Close();
  core.tasks.Close();
  core.media.Close();
}
BENCHMARK(BM_CameraToViewers)
    ->ArgNames({"viewers", "lanes", "gcm", "own_srtp"})
    ->ArgsProduct({{1, 64, 512}, {1}, {0, 1}, {0, 1}})
    ->ArgsProduct({{512}, {2, 8}, {0, 1}, {1}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same viewers fed the way a per-viewer consumer track would: each
// packetizes the frame itself.
void BM_PerViewerPacketizing(benchmark::State& state) {
  const int n = int(state.range(0));
  bench::Socket sock;
  std::vector<std::unique_ptr<bench::SrtpUdpOutput>> outputs;
  std::vector<std::unique_ptr<webrtc::RtpStreamSender>> senders;
  for (int i = 0; i < n; ++i) {
    outputs.push_back(std::make_unique<bench::SrtpUdpOutput>(sock.fd, false));
    webrtc::RtpSenderConfig config;
    config.ssrc = 0x1000 + uint32_t(i);
    config.payload_type = 102;
    config.abs_send_time_id = 3;
    senders.push_back(std::make_unique<webrtc::RtpStreamSender>(config, *outputs.back(), base::SystemClock()));
  }
  std::vector<Bytes> second = OneSecondOfVideo();
  uint32_t ts = 0;
  double cpu = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    double cpu0 = CpuSeconds();
    for (const Bytes& frame : second) {
      for (auto& sender : senders) {
        webrtc::NalPacketizer p = webrtc::NewH264Packetizer();
        p.Packetize(frame, [&](std::span<const uint8_t> payload, bool last) { sender->SendPayload(payload, ts, last); });
      }
      ts += 3000;
      ++frames;
    }
    cpu += CpuSeconds() - cpu0;
  }
  state.counters["viewer_streams_per_core"] = double(frames) / 30.0 * n / cpu;
}
BENCHMARK(BM_PerViewerPacketizing)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
