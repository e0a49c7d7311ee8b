// HD first picture (the feed's FirstFrame): from a want to the first
// collected picture, for 1080p H.264 at 25 fps with a 2 s group of
// pictures and two B-frames, with a new decoder and with a reused paused
// one, beside ffmpeg alone decoding the same cached group from a file to
// -f null, start-up included, in the same run. A plain program:
//   build/bench/bench_hd_feed [starts=20]
// Each start caches 45 packets (1.8 s of the group), wants HD, and then
// gets the next 3 packets of the stream at once (ffmpeg finishes a picture
// when the next one begins). A reused start first pauses and lets 10
// packets arrive. Goals: new decoder p50 <= 1.2 x ffmpeg's, reused <= 0.5 x.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/process.h"
#include "live/timer_queue.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/pipeline/hd_feed.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision::pipeline;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kCached = 45, kAfter = 3, kPaused = 10;

struct Percentiles {
  double p50 = 0, p95 = 0;  // milliseconds
};

Percentiles Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  return {at(0.5), at(0.95)};
}

double Ms(Nanos d) { return double(d.count()) / 1e6; }

// One feed on the real decoder, fed the stream in a loop.
class Run {
 public:
  explicit Run(const decode::testing::Stream& s) : s_(s) { NewFeed(); }
  ~Run() { feed_->Close(); }

  void NewFeed() {
    if (feed_) feed_->Close();
    feed_ = HDFeed::New(HDFeedContext{
        .camera = "bench", .clock = &base::SystemClock(), .timers = &timers_, .decoders = NewFFmpegSource});
    total_ = 0;
  }
  void Seek(size_t index) { next_ = index; }
  // The next n packets, timestamps going on.
  void Push(size_t n) {
    for (size_t i = 0; i < n; ++i, next_ = (next_ + 1) % s_.packets.size()) {
      const decode::Packet& p = s_.packets[next_];
      feed_->Push(p.codec, p.data, ts_ += 3600, p.keyframe);
    }
  }
  // Wants HD, gives the next packets and waits for the picture: the feed's
  // own FirstFrame item of this want (ms), or -1 after 30 s.
  double Want() {
    const uint64_t calls = feed_->Stats().first_frame.calls;
    feed_->SetWanted(true, 0);
    Push(kAfter);
    for (const auto limit = SteadyClock::now() + 30s; SteadyClock::now() < limit;) {
      const vision::runtime::Stats first = feed_->Stats().first_frame;
      if (first.calls > calls) {
        const double item = Ms(first.total) - total_;
        total_ = Ms(first.total);
        return item;
      }
      std::this_thread::sleep_for(200us);
    }
    return -1;
  }
  HDFeed& feed() { return *feed_; }

 private:
  const decode::testing::Stream& s_;
  live::TimerQueue timers_{base::SystemClock()};
  std::shared_ptr<HDFeed> feed_;
  size_t next_ = 0;
  uint32_t ts_ = 0;
  double total_ = 0;  // of the feed's FirstFrame, ms
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int starts = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-hd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto s = decode::testing::EncodeLavfi("testsrc2=size=1920x1080:rate=25", 8, "H264", 50);
  std::printf("1920x1080 H.264, %zu packets, key frame every 50, two B-frames; %d starts each\n", s.packets.size(),
              starts);

  // New decoder: a fresh feed per start, on either group.
  std::vector<double> fresh, reused;
  {
    Run run(s);
    for (int i = 0; i < starts; ++i) {
      run.NewFeed();
      run.Seek(size_t(i % 2) * 50);
      run.Push(kCached);
      fresh.push_back(run.Want());
    }
  }
  // Reused decoder: one feed, paused while 10 packets arrive, wanted again.
  uint64_t spawns = 0;
  {
    Run run(s);
    run.Push(kCached);
    run.Want();
    for (int i = 0; i < starts; ++i) {
      run.feed().SetWanted(false, 0);
      run.Push(kPaused);
      reused.push_back(run.Want());
    }
    spawns = run.feed().Stats().spawns;
  }
  if (std::count(fresh.begin(), fresh.end(), -1.0) + std::count(reused.begin(), reused.end(), -1.0) > 0) {
    std::fprintf(stderr, "no picture within 30 s\n");
    return 1;
  }

  // ffmpeg alone: the same cached group and the packets after it, from a
  // file, to -f null, start-up included.
  const std::string file = (dir / "group.h264").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < kCached + kAfter; ++i)
      out.write(reinterpret_cast<const char*>(s.packets[i].data->data()), std::streamsize(s.packets[i].data->size()));
  }
  const std::vector<std::string> args = {decode::FindFFmpeg(""),
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-f",
                                         "h264",
                                         "-i",
                                         file,
                                         "-pix_fmt",
                                         "nv12",
                                         "-f",
                                         "null",
                                         "-"};
  std::vector<double> alone;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = SteadyClock::now();
    const base::ProcessResult r = base::RunProcess(args, {.limit = std::chrono::minutes(1)});
    if (r.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg: %s\n", r.err.c_str());
      return 1;
    }
    alone.push_back(Ms(SteadyClock::now() - t0));
  }
  std::filesystem::remove_all(dir);

  const Percentiles n = Of(fresh), u = Of(reused), f = Of(alone);
  std::printf("ffmpeg alone (%zu packets from a file to -f null): p50 %.1f ms, p95 %.1f ms\n", kCached + kAfter, f.p50,
              f.p95);
  std::printf("new decoder:    p50 %.1f ms, p95 %.1f ms; p50 %.2f x ffmpeg (goal <= 1.2)\n", n.p50, n.p95,
              n.p50 / f.p50);
  std::printf("reused decoder: p50 %.1f ms, p95 %.1f ms; p50 %.2f x ffmpeg (goal <= 0.5); %llu decoder(s) made\n",
              u.p50, u.p95, u.p50 / f.p50, (unsigned long long)spawns);
  return 0;
}
