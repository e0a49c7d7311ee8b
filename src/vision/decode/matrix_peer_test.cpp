// The decoder with the real ffmpeg on the bitstreams real encoders send
// (bitstream_matrix_testing.h): in paced mode, packets arriving at the
// camera's 25 pictures a second, every picture comes out once, in order, at
// the configured size, with no restart (one at a change of size); in
// keyframe mode each key frame gives its picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vision/decode/bitstream_matrix_testing.h"
#include "vision/decode/time_limit_testing.h"

namespace tavrel::decode {
namespace {

using testing::MatrixRow;

class MatrixTest : public ::testing::TestWithParam<MatrixRow> {
 protected:
  static constexpr int64_t kW = 320, kH = 180;

  std::unique_ptr<Decoder> Start(const MatrixRow& row, Mode mode) {
    Config cfg;
    cfg.codec = row.codec;
    cfg.width = kW;
    cfg.height = kH;
    cfg.pix_fmt = "nv12";
    cfg.queue_len = 128;
    cfg.logf = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      logs_.push_back(l);
    };
    auto d = Decoder::New(cfg);
    d->SetMode(mode, 0);
    d->Prestart();  // the latency is the decoding's, not the start's
    d->Start();
    return d;
  }

  // Takes pictures up to the one of timestamp `last`; their timestamps in
  // the order they came.
  std::vector<uint32_t> Take(Decoder& d, uint32_t last) {
    std::vector<uint32_t> got;
    latencies_.clear();
    testing::TimeLimit limit(std::chrono::seconds(30));
    try {
      while (got.empty() || got.back() != last) {
        Frame f = d.NextOr(limit.token());
        EXPECT_EQ(f.yuv->w(), kW);
        EXPECT_EQ(f.yuv->h(), kH);
        got.push_back(f.timestamp);
        latencies_.push_back(f.decoded_ms - f.received_ms);
        d.Recycle(std::move(f));
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " after " << got.size() << " pictures";
    }
    return got;
  }

  // Every picture once, in presentation order: `got` is the start of `all`
  // and lacks at most `tail` pictures at its end (those still on their way
  // when the test stops looking).
  static void ExpectInOrder(const std::vector<uint32_t>& got, const std::vector<uint32_t>& all, size_t tail) {
    ASSERT_LE(got.size(), all.size());
    EXPECT_GE(got.size() + tail, all.size());
    EXPECT_EQ(got, std::vector<uint32_t>(all.begin(), all.begin() + long(got.size())));
  }

  // What comes out within a moment once the last awaited picture came.
  void Drain(Decoder& d, std::vector<uint32_t>& got) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (auto f = d.TryNext()) {
      got.push_back(f->timestamp);
      d.Recycle(std::move(*f));
    }
  }

  // P95 of the last Take's latencies (Push to picture), its first pictures
  // left out: they wait for ffmpeg to set up its decoder and filters.
  int64_t SteadyP95() {
    std::vector<int64_t> l(latencies_.begin() + std::min<long>(5, long(latencies_.size())), latencies_.end());
    if (l.empty()) return 0;
    std::sort(l.begin(), l.end());
    return l[l.size() * 95 / 100];
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int64_t> latencies_;
};

TEST_P(MatrixTest, EveryPictureOnceInOrder) {
  const MatrixRow& row = GetParam();
  const std::vector<Packet> packets = testing::RowPackets(row);
  ASSERT_GE(packets.size(), size_t(row.frames));
  const uint64_t restarts = row.then_size.empty() ? 0 : 1;

  // The camera goes on: its last group again, stamped after the stream,
  // lets out the pictures a stream with B-frames holds back, so every one
  // of the stream's must come.
  std::vector<Packet> sent = packets;
  const auto key = std::find_if(packets.rbegin(), packets.rend(), [](const Packet& p) { return p.keyframe; });
  ASSERT_NE(key, packets.rend());
  std::vector<uint32_t> all;
  for (const Packet& p : packets) all.push_back(p.timestamp);
  std::sort(all.begin(), all.end());
  const auto group = std::vector<Packet>(key.base() - 1, packets.end());
  const uint32_t first = std::min_element(group.begin(), group.end(), [](const Packet& a, const Packet& b) {
                           return a.timestamp < b.timestamp;
                         })->timestamp;
  for (Packet p : group) {
    p.timestamp += all.back() + 3600 - first;
    sent.push_back(std::move(p));
  }
  std::vector<uint32_t> everything;
  for (const Packet& p : sent) everything.push_back(p.timestamp);
  std::sort(everything.begin(), everything.end());

  auto paced = Start(row, Mode::kPaced);
  std::jthread camera([&] {
    auto next = std::chrono::steady_clock::now();
    for (const Packet& p : sent) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(40);
      paced->Push(p);
    }
  });
  std::vector<uint32_t> got = Take(*paced, all.back());
  Drain(*paced, got);
  ExpectInOrder(got, everything, group.size());
  const int64_t p95 = SteadyP95();
  camera.join();
  const Stats s = paced->GetStats();
  EXPECT_LE(s.restarts, restarts) << s.last_failure;
  EXPECT_EQ(s.frames_lost, 0u);
  std::printf("%s paced: latency P95 %lld ms after the first pictures (recorder's P50 %.1f, P95 %.1f ms)\n",
              row.name.c_str(), (long long)p95, double(s.latency.p50.count()) / 1e6,
              double(s.latency.p95.count()) / 1e6);
  // Printed, not judged: a shared machine's load decides it (bench_decode
  // measures latency).
  paced->Close();

  auto keys = Start(row, Mode::kKeyframes);
  std::vector<uint32_t> key_ts;
  for (const Packet& p : packets) {
    if (p.keyframe) key_ts.push_back(p.timestamp);
    keys->Push(p);
    // As a camera sends them: a key frame's picture has time to come out
    // before the next key frame.
    if (p.keyframe) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  got = Take(*keys, key_ts.back());
  Drain(*keys, got);
  ExpectInOrder(got, key_ts, 0);
  EXPECT_LE(keys->GetStats().restarts, restarts) << keys->GetStats().last_failure;
  keys->Close();
  for (const auto& l : Logs())
    if (!(row.reorders && l == "decode: the stream reorders pictures: SPS kept as sent")) ADD_FAILURE() << l;
}

INSTANTIATE_TEST_SUITE_P(Encoders, MatrixTest, ::testing::ValuesIn(testing::MatrixRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::decode
