// Event clips and the app's queries. A plain program that prints:
// - writeClip of a 5-minute part and of a 10-minute export from one-minute
//   ring segments of a 1080p 4 Mbit/s H.264 stream, beside ffmpeg cutting
//   the same range from the same segments (-f concat -ss -to -c copy) in
//   the same run: MB/s of each, and our peak RSS growth while writing;
// - Timeline over 31 days of one camera (44,640 segments per quality and
//   1000 displayed events);
// - Storage for 16 cameras over a week of segments each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "recording/fd_file.h"
#include "recording/manager.h"
#include "recording_idle_config.h"
#include "recording/mp4_testing.h"
#include "store/db.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/review.h"
#include "store/store.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStart = 1'767'268'800'000;
constexpr int kFps = 25;
constexpr int kSegments = 12;
constexpr double kMB = 1e6;

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }


int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::string(key).size()));
  }
  return 0;
}

// Writes one-minute ring segments of the stream (repeated), one-second
// fragments each starting where the ring would, and stores their rows;
// returns the largest fragment's sample bytes.
size_t WriteRing(store::Store& s, const std::filesystem::path& data, const recording::testing::Stream& stream) {
  size_t largest = 0;
  auto flush = [&](recording::Muxer& mux, int64_t wall, std::vector<recording::Sample>& batch) {
    size_t bytes = 0;
    for (const auto& b : batch) bytes += b.data.size();
    largest = std::max(largest, bytes);
    mux.Write(wall, batch);
    batch.clear();
  };
  const int per_segment = 60 * kFps;
  size_t next = 0;
  for (int seg = 0; seg < kSegments; ++seg) {
    const int64_t start = kStart + int64_t{seg} * 60'000;
    const std::string rel = "Recordings/Bench/2026-01-01/" + std::to_string(seg) + ".mp4";
    std::filesystem::create_directories((data / rel).parent_path());
    recording::FdFile file(::open((data / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    recording::Muxer mux(file, stream.track, start, uint64_t{per_segment} * 3600);
    std::vector<recording::Sample> batch;
    int64_t batch_wall = 0;
    for (int i = 0; i < per_segment; ++i) {
      recording::Sample sample = stream.samples[next++ % stream.samples.size()];
      if (i == 0) {
        while (!sample.key) sample = stream.samples[next++ % stream.samples.size()];
      }
      sample.dur = 3600;
      const int64_t wall = start + int64_t{i} * 1000 / kFps;
      if (!batch.empty() && (sample.key || wall - batch_wall >= 1000)) flush(mux, batch_wall, batch);
      if (batch.empty()) batch_wall = wall;
      batch.push_back(std::move(sample));
    }
    flush(mux, batch_wall, batch);
    const int64_t bytes = static_cast<int64_t>(std::filesystem::file_size(data / rel));
    store::AddSegment(s, {0, "cam0", "hd", start, start + 60'000, bytes, rel, "H264", 1920, 1080, per_segment});
  }
  return largest;
}

struct Cut {
  double ms = 0;
  double bytes = 0;
};

// ffmpeg cutting [from, to] of the ring segments into one MP4.
Cut FfmpegCut(store::Store& s, const std::filesystem::path& data, int64_t from, int64_t to, const std::filesystem::path& out) {
  const auto segs = store::Segments(s, "cam0", "", from, to);
  const auto list = out.parent_path() / "concat.txt";
  {
    std::ofstream f(list);
    for (const auto& seg : segs) f << "file '" << (data / seg.path).string() << "'\n";
  }
  const auto seconds = [&](int64_t ms) { return std::to_string(static_cast<double>(ms - segs.front().start_ms) / 1000); };
  const auto t0 = Clock::now();
  auto r = testkit::Run({"ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-ss",
                         seconds(from), "-to", seconds(to), "-c", "copy", "-f", "mp4", out.string()});
  const double ms = MsSince(t0);
  if (r.exit_code != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
  return {ms, static_cast<double>(std::filesystem::file_size(out))};
}

// Ours: the cut (indexing the files) and the write into a file; the RSS
// growth of the write alone.
Cut OursCut(recording::Manager& m, int64_t from, int64_t to, const std::filesystem::path& out, int64_t& rss_growth_kb) {
  const auto t0 = Clock::now();
  const std::vector<recording::Piece> pieces = m.Collect("cam0", from, to);
  recording::FdFile file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak RSS count
  const int64_t before = StatusKb("VmRSS:");
  recording::ClipStats stats;
  m.WriteClip(file, pieces, stats);
  rss_growth_kb = StatusKb("VmHWM:") - before;
  file.Close();
  return {MsSince(t0), static_cast<double>(stats.bytes)};
}

// Five alternating rounds of each, medians; each output is removed and the
// disk synced between runs so that neither pays for the other's writeback.
void CompareCuts(const char* what, recording::Manager& m, store::Store& s, const std::filesystem::path& dir, int64_t from,
                 int64_t to, size_t fragment) {
  constexpr int kRounds = 5;
  std::vector<double> ours_mbs, theirs_mbs;
  int64_t rss_kb = 0;
  double bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    int64_t growth = 0;
    const Cut ours = OursCut(m, from, to, dir / "ours.mp4", growth);
    rss_kb = std::max(rss_kb, growth);
    std::filesystem::remove(dir / "ours.mp4");
    ::sync();
    const Cut theirs = FfmpegCut(s, dir / "data", from, to, dir / "ffmpeg.mp4");
    std::filesystem::remove(dir / "ffmpeg.mp4");
    ::sync();
    ours_mbs.push_back(ours.bytes / kMB / (ours.ms / 1000));
    theirs_mbs.push_back(theirs.bytes / kMB / (theirs.ms / 1000));
    bytes = ours.bytes;
  }
  std::sort(ours_mbs.begin(), ours_mbs.end());
  std::sort(theirs_mbs.begin(), theirs_mbs.end());
  const double a = ours_mbs[kRounds / 2], b = theirs_mbs[kRounds / 2];
  std::printf("%s (%.1f MB): ours %.0f MB/s, ffmpeg %.0f MB/s (medians of %d alternating runs); ratio %.2f (goal >= 2)\n",
              what, bytes / kMB, a, b, kRounds, a / b);
  std::printf("  our peak RSS growth while writing: %.2f MB = %.2f of the largest fragment (%.2f MB; goal <= 2)\n",
              static_cast<double>(rss_kb) * 1024 / kMB, static_cast<double>(rss_kb) * 1024 / static_cast<double>(fragment),
              static_cast<double>(fragment) / kMB);
}

void BenchClips(const std::filesystem::path& dir) {
  const auto source = dir / "camera.h264";
  auto enc = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "60",
                           "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-b:v", "4M", "-maxrate",
                           "4M", "-bufsize", "8M", "-f", "h264", source.string()},
                          {}, std::chrono::seconds(300));
  if (enc.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", enc.err.c_str());
    return;
  }
  const auto stream = recording::testing::StreamOf(codec::Codec::kH264, recording::testing::ReadAll(source.string()));
  auto s = store::Store::Open(dir / "data");
  const size_t fragment = WriteRing(*s, dir / "data", stream);
  base::FakeClock clock(kStart + kSegments * 60'000);
  recording::Manager m(bench::IdleConfig(*s, dir / "data", clock));
  ::sync();
  CompareCuts("writeClip, 5-minute part", m, *s, dir, kStart + 10'000, kStart + 310'000, fragment);
  CompareCuts("writeClip, 10-minute export", m, *s, dir, kStart + 30'000, kStart + 630'000, fragment);
}

double MedianMs(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    ms.push_back(MsSince(t0));
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void BenchQueries(const std::filesystem::path& dir) {
  auto s = store::Store::Open(dir / "queries");
  constexpr int kDays = 31, kCameras = 16;
  s->Tx([&](store::Db& db) {
    for (int c = 0; c < kCameras; ++c) {
      const std::string did = "cam" + std::to_string(c);
      db.Run("INSERT INTO recording_settings (did, mode, continuous_quality, audio) VALUES (?, 'continuous', 'sd+hd_events', 0)", did);
      // Camera 0: 31 days of both qualities; the others a week of HD.
      const int minutes = (c == 0 ? kDays : 7) * 1440;
      for (const char* q : {"hd", "sd"}) {
        if (c != 0 && q[0] == 's') continue;
        for (int i = 0; i < minutes; ++i) {
          const int64_t start = kStart + int64_t{i} * 60'000;
          db.Run("INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec, width, height, frames) "
                 "VALUES (?, ?, ?, ?, 30000000, ?, 'H264', 1920, 1080, 1500)",
                 did, std::string(q), start, start + 60'000, "Recordings/" + did + "/" + q + std::to_string(i) + ".mp4");
        }
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    store::Event e;
    e.id = "evt_" + std::to_string(i);
    e.kind = "person_unknown";
    e.did = "cam0";
    e.start_ms = kStart + int64_t{i} * (int64_t{kDays} * 86'400'000 / 1000);
    e.end_ms = e.start_ms + 30'000;
    store::PutEvent(*s, e);
    store::Review r;
    r.event.id = e.id;
    r.kind = e.kind;
    r.kinds = {e.kind};
    r.end_ms = e.end_ms;
    store::PutReview(*s, r);
  }
  base::FakeClock clock(kStart + int64_t{kDays} * 86'400'000);
  recording::Manager m(bench::IdleConfig(*s, dir / "queries", clock));
  size_t ranges = 0, highlights = 0;
  const double timeline = MedianMs(9, [&] {
    const json::OrderedJson t = m.Timeline("cam0", kStart, kStart + int64_t{kDays} * 86'400'000);
    ranges = t["ranges"].size();
    highlights = t["highlights"].size();
  });
  std::printf("Timeline, 31 days of one camera (%d segments per quality, %zu highlights, %zu ranges): %.2f ms (median of 9; goal <= 50 ms)\n",
              kDays * 1440, highlights, ranges, timeline);
  std::vector<std::string> dids;
  for (int c = 0; c < kCameras; ++c) dids.push_back("cam" + std::to_string(c));
  const double storage = MedianMs(9, [&] { m.Storage(dids); });
  std::printf("Storage, %d cameras: %.2f ms (median of 9; goal <= 20 ms)\n", kCameras, storage);
}

}  // namespace

int main() {
  testkit::TempDir dir;
  BenchClips(dir.path());
  BenchQueries(dir.path());
  return 0;
}
