// The video decoder against ffmpeg alone, in the same run. A plain program:
//   bench_decode [seconds=60] [decoders=8]
// For H.264 to nv12 and H.265 to rgb24, from 640x360 and 1080p 25 fps
// (testsrc2, encoded at start), to 640x360:
// - CPU per delivered picture, ours plus the ffmpeg child's, fed as fast as
//   it takes, beside `ffmpeg -thread_type slice -i <same> -vf
//   scale=640:360:flags=fast_bilinear -pix_fmt <fmt> -f null -` (goal <= 1.10x);
// - how often our threads went to sleep per picture (each a wake-up later);
// - allocations per picture with Recycle (every operator new of the process
//   once the decoder's buffers and queues are at their working size, divided
//   by the pictures; goal 0);
// - fed at 25 fps in ModePaced: Stats latency P50/P95 (goal P95 <= 40 ms);
// then `decoders` decoders at once on the 1080p H.264 stream at 25 fps, and
// a 4-slice 640x360 H.264 stream with and without SPS and PPS before every
// slice of its key frames (goal: the same CPU within 10 %).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "testkit/alloc_count.h"
#include "vision/decode/bitstream_matrix_testing.h"
#include "vision/decode/decoder.h"
#include "vision/decode/picture_pool_testing.h"
#include "vision/decode/real_streams_testing.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// User plus system CPU seconds of this process and of its reaped children.
double Cpu(int who) {
  rusage r{};
  getrusage(who, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}

// Times a thread of this process gave up the CPU to wait, every thread's.
uint64_t Waits() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return uint64_t(r.ru_nvcsw);
}

struct Run {
  double cpu_per_picture_ms = 0;
  double child_per_picture_ms = 0;  // of it, the ffmpeg child's
  double allocs_per_picture = 0;
  double waits_per_picture = 0;  // this process's threads going to sleep
  uint64_t pictures = 0;
};

Run Baseline(const decode::testing::Stream& s, const std::string& pix_fmt) {
  const double before = Cpu(RUSAGE_CHILDREN);
  const auto run = base::RunProcess({decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-thread_type",
                                     "slice", "-f", s.codec == "H264" ? "h264" : "hevc", "-i", "pipe:0", "-vf",
                                     "scale=640:360:flags=fast_bilinear", "-pix_fmt", pix_fmt, "-f", "null", "-"},
                                    {.input = &s.annexb, .limit = std::chrono::minutes(10)});
  if (run.exit_code != 0) std::fprintf(stderr, "baseline: %s\n", run.err.c_str());
  const double ms = (Cpu(RUSAGE_CHILDREN) - before) * 1000 / double(s.packets.size());
  return {ms, ms, 0, 0, s.packets.size()};
}

std::unique_ptr<decode::Decoder> NewDecoder(const std::string& codec, const std::string& pix_fmt) {
  decode::Config c;
  c.codec = codec;
  c.width = 640;
  c.height = 360;
  c.pix_fmt = pix_fmt;
  c.queue_len = 4;
  c.logf = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
  auto d = decode::Decoder::New(c);
  d->SetMode(decode::Mode::kPaced, 0);
  return d;
}

// Every packet as fast as the decoder takes it (at most 32 in flight).
Run Ours(const decode::testing::Stream& s, const std::string& pix_fmt) {
  const double self = Cpu(RUSAGE_SELF), children = Cpu(RUSAGE_CHILDREN);
  const uint64_t waits = Waits();
  auto d = NewDecoder(s.codec, pix_fmt);
  d->Start();
  // The first pictures fill the picture pool, the next 50 settle the
  // queues; allocations are counted after them.
  const size_t first = decode::testing::FillPicturePool(*d, s.packets);
  decode::testing::RecyclingConsumer consumer(*d);
  uint64_t allocs_from = 0, got_from = 0;
  for (size_t i = first; i < s.packets.size(); ++i) {
    // Reading the decoder's own counters here would allocate, and polling
    // would cost CPU: the consumer's count keeps both figures the decoder's.
    const uint64_t got = consumer.WaitFor(i - first > 32 ? i - first - 32 : 0, std::chrono::seconds(10));
    if (i == first + 50) {
      allocs_from = tavrel::testkit::TotalAllocs();
      got_from = got;
    }
    d->Push(s.packets[i]);
  }
  const uint64_t got = consumer.WaitFor(s.packets.size() - first, std::chrono::seconds(30));
  const uint64_t allocs = tavrel::testkit::TotalAllocs() - allocs_from, pictures = got - got_from;
  d->Close();
  // Every picture made, the pool's too: the CPU went into all of them.
  const uint64_t decoded = d->GetStats().frames_decoded;
  const double child = Cpu(RUSAGE_CHILDREN) - children;
  const double cpu = (Cpu(RUSAGE_SELF) - self) + child;
  return {cpu * 1000 / double(decoded), child * 1000 / double(decoded),
          double(allocs) / double(std::max<uint64_t>(1, pictures)), double(Waits() - waits) / double(decoded),
          decoded};
}

// `n` decoders fed in real time at 25 fps; latency from each decoder's Stats.
void Paced(const decode::testing::Stream& s, const std::string& pix_fmt, int n, double seconds) {
  std::vector<std::unique_ptr<decode::Decoder>> ds;
  std::vector<std::jthread> consumers;
  for (int i = 0; i < n; ++i) {
    ds.push_back(NewDecoder(s.codec, pix_fmt));
    ds.back()->Start();
    decode::Decoder* d = ds.back().get();
    consumers.emplace_back([d](std::stop_token stop) {
      try {
        for (;;) d->Recycle(d->NextOr(stop));
      } catch (const std::exception&) {
      }
    });
  }
  const double self = Cpu(RUSAGE_SELF), children = Cpu(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const size_t frames = std::min(s.packets.size(), size_t(seconds * 25));
  for (size_t i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
    for (auto& d : ds) d->Push(s.packets[i]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double p50 = 0, p95 = 0, worst95 = 0;
  uint64_t delivered = 0, lost = 0, restarts = 0;
  for (auto& d : ds) {
    const auto st = d->GetStats();
    p50 += double(st.latency.p50.count()) / 1e6 / n;
    p95 += double(st.latency.p95.count()) / 1e6 / n;
    worst95 = std::max(worst95, double(st.latency.p95.count()) / 1e6);
    delivered += st.frames_delivered;
    lost += st.frames_lost;
    restarts += st.restarts;
  }
  for (auto& d : ds) d->Close();
  for (auto& c : consumers) c.request_stop();
  consumers.clear();
  const double cpu = (Cpu(RUSAGE_SELF) - self) + (Cpu(RUSAGE_CHILDREN) - children);
  std::printf(
      "  paced 25 fps, %2d decoder(s): latency P50 %.1f ms, P95 %.1f ms (worst decoder %.1f ms), "
      "%llu pictures, %llu lost, %llu restarts, CPU %.2f ms per picture\n",
      n, p50, p95, worst95, (unsigned long long)delivered, (unsigned long long)lost, (unsigned long long)restarts,
      cpu * 1000 / double(std::max<uint64_t>(1, delivered)));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int many = argc > 2 ? std::atoi(argv[2]) : 8;
  const auto report = [](const std::string& what, const Run& ours, const Run& base) {
    std::printf(
        "%s, %llu pictures: ours %.2f ms CPU per picture (%.2f of it ffmpeg's), ffmpeg alone %.2f ms (ratio %.2f, "
        "goal <= 1.10); %.2f allocations per picture; %.1f sleeps of our threads per picture\n",
        what.c_str(), (unsigned long long)ours.pictures, ours.cpu_per_picture_ms, ours.child_per_picture_ms,
        base.cpu_per_picture_ms, ours.cpu_per_picture_ms / base.cpu_per_picture_ms, ours.allocs_per_picture,
        ours.waits_per_picture);
  };
  for (const auto& [codec, pix_fmt] : {std::pair<std::string, std::string>{"H264", "nv12"}, {"H265", "rgb24"}}) {
    for (const std::string size : {"640x360", "1920x1080"}) {
      const auto stream = decode::testing::Encode(codec, size, int(seconds * 25));
      const Run base = Baseline(stream, pix_fmt);
      report(codec + " " + size + " -> 640x360 " + pix_fmt, Ours(stream, pix_fmt), base);
      Paced(stream, pix_fmt, 1, seconds);
      if (codec == "H264" && size == "1920x1080") Paced(stream, pix_fmt, many, std::min(seconds, 20.0));
    }
  }
  // The same 4-slice stream as the camera sends it with and without the
  // repeated parameter sets.
  decode::testing::MatrixRow row{"slices", "H264", "640x360", int(seconds * 25),
                                 decode::testing::X264({"-bf", "0", "-x264-params", "slices=4"})};
  decode::testing::Stream plain{"H264", decode::testing::EncodeRow(row, row.size), {}};
  plain.packets = decode::testing::PicturePackets("H264", plain.annexb, false);
  decode::testing::Stream repeated = plain;
  repeated.packets = decode::testing::PicturePackets("H264", plain.annexb, true);
  const Run base = Baseline(plain, "nv12");
  report("H264 640x360 4 slices -> nv12", Ours(plain, "nv12"), base);
  report("H264 640x360 4 slices, SPS/PPS before every slice -> nv12", Ours(repeated, "nv12"), base);
}
