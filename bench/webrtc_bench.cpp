// Costs of the live-view media layers:
// - one 1080p H.264 stream at 4 Mbit/s, 30 fps: packetize, number and keep
//   for NACKs, protect with SRTP and send on a UDP socket; the rate counter
//   "streams_per_core" is how many such streams one core can feed;
// - one megabyte through a data channel between two SCTP stacks in memory.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "webrtc/data_channel_open.h"
#include "webrtc/h264_packetizer.h"
#include "webrtc/rtp_stream_sender.h"
#include "webrtc/sctp_transport.h"
#include "sctp_pipe.h"
#include "srtp_udp_output.h"

namespace {

using namespace tavrel::webrtc;
using Bytes = std::vector<uint8_t>;

// One second of a 4 Mbit/s, 30 fps stream: a 100 kB keyframe with SPS and
// PPS, then 29 slices sharing the rest of the budget.
std::vector<Bytes> OneSecondOfVideo() {
  std::vector<Bytes> frames;
  auto au = [](std::initializer_list<std::pair<uint8_t, size_t>> units) {
    Bytes b;
    for (auto [type, size] : units) {
      b.insert(b.end(), {0, 0, 0, 1, type});
      b.resize(b.size() + size - 1, 0x5A);
    }
    return b;
  };
  frames.push_back(au({{0x67, 24}, {0x68, 6}, {0x65, 100'000}}));
  size_t rest = (4'000'000 / 8 - 100'000) / 29;
  for (int i = 0; i < 29; ++i) frames.push_back(au({{0x41, rest}}));
  return frames;
}

void BM_VideoStreamSecond(benchmark::State& state) {
  tavrel::bench::Socket sock;
  const bool gcm = state.range(0) != 0;
  const auto srtp = state.range(1) != 0 ? tavrel::bench::Srtp::kOwn : tavrel::bench::Srtp::kLibsrtp2;
  state.SetLabel(tavrel::bench::SuiteLabel(gcm, srtp));
  tavrel::bench::SrtpUdpOutput output(sock.fd, false, gcm, {}, srtp);
  RtpSenderConfig config;
  config.ssrc = 0x1234;
  config.payload_type = 102;
  config.abs_send_time_id = 3;
  RtpStreamSender sender(config, output, tavrel::base::SystemClock());
  NalPacketizer packetizer = NewH264Packetizer();
  std::vector<Bytes> second = OneSecondOfVideo();
  uint32_t ts = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const Bytes& frame : second) {
      packetizer.Packetize(frame, [&](std::span<const uint8_t> payload, bool last) {
        sender.SendPayload(payload, ts, last);
      });
      ts += 3000;
      bytes += frame.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["streams_per_core"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoStreamSecond)
    ->ArgNames({"gcm", "own_srtp"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);


void BM_DataChannelMegabyte(benchmark::State& state) {
  tavrel::bench::CountingListener viewer;
  std::shared_ptr<SctpTransport> hub;
  std::unique_ptr<SctpAssociation> viewer_assoc;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<DataChannel> channel;
  tavrel::bench::Pipe to_viewer([&](const Bytes& p) { viewer_assoc->HandleDtlsData(p); });
  tavrel::bench::Pipe to_hub([&](const Bytes& p) { hub->HandleDtlsData(p); });
  hub = SctpTransport::Create([&](std::span<const uint8_t> p) { to_viewer.Send(p); },
                              [&](std::shared_ptr<DataChannel> ch) {
                                std::lock_guard lock(mu);
                                channel = ch;
                                cv.notify_all();
                              });
  viewer_assoc = std::make_unique<SctpAssociation>([&](std::span<const uint8_t> p) { to_hub.Send(p); }, viewer);
  to_viewer.Start();
  to_hub.Start();
  {
    std::unique_lock lock(viewer.mu);
    viewer.cv.wait(lock, [&] { return viewer.up; });
  }
  DataChannelOpen open;
  open.label = "frames:bench:hd";
  viewer_assoc->Send(1, kPpidControl, {}, SerializeDataChannelOpen(open));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return channel != nullptr; });
  }
  Bytes message(16 * 1024, 0x42);  // a frames-channel message
  size_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) channel->SendBinary(message);
    target += 64 * message.size();
    std::unique_lock lock(viewer.mu);
    viewer.cv.wait(lock, [&] { return viewer.bytes >= target; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(target));
  to_hub.Stop();
  to_viewer.Stop();
  channel.reset();
  viewer_assoc.reset();
  hub.reset();
}
BENCHMARK(BM_DataChannelMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
