// Ring pruning over a full week of 16 cameras (161,280 one-minute segment
// rows): once with nothing due and once with 1 % of every ring past its
// retention, with the query plans of the statements a prune runs; then a
// reconcile over 20,000 segment files with their rows. A plain program;
// prints milliseconds per run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/clock.h"
#include "recording/limits.h"
#include "recording/manager.h"
#include "recording_idle_config.h"
#include "store/db.h"
#include "store/recording.h"
#include "store/store.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;

constexpr int kCameras = 16;
constexpr int kMinutes = 7 * 1440;
constexpr int64_t kStart = 1'767'268'800'000;
constexpr int64_t kSegmentBytes = 1 << 20;

double TimePrune(recording::Manager& m) {
  const auto t0 = std::chrono::steady_clock::now();
  m.PruneRing();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}


void PrintPlan(store::Store& s, const char* sql) {
  std::printf("plan of %s\n", sql);
  s.Run([&](store::Db& db) {
    store::Stmt q = db.Query(std::string("EXPLAIN QUERY PLAN ") + sql);
    while (q.Step()) std::printf("  %s\n", q.Text(3).c_str());
  });
}

}  // namespace

int main() {
  testkit::TempDir dir;
  auto s = store::Store::Open(dir / "data");
  s->Tx([](store::Db& db) {
    for (int c = 0; c < kCameras; ++c) {
      const std::string did = "cam" + std::to_string(c);
      db.Run("INSERT INTO recording_settings (did, mode, continuous_quality, audio) VALUES (?, 'continuous', 'hd', 0)", did);
      for (int i = 0; i < kMinutes; ++i) {
        const int64_t start = kStart + int64_t{i} * 60000;
        db.Run("INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec, width, height, frames) "
               "VALUES (?, 'hd', ?, ?, ?, ?, 'H264', 1920, 1080, 1500)",
               did, start, start + 60000, kSegmentBytes, "Recordings/" + did + "/" + std::to_string(i) + ".mp4");
      }
    }
  });
  // A ring large enough for every camera's week: only age can make a
  // segment due.
  s->SetMeta("rec_ring_bytes", std::to_string(int64_t{kCameras} * kMinutes * kSegmentBytes * 2));
  PrintPlan(*s, "SELECT did, bytes FROM segment_usage");
  PrintPlan(*s, "SELECT id FROM segments WHERE did = 'cam1' ORDER BY start_ms, id LIMIT 64");
  PrintPlan(*s, "SELECT quality, sum(bytes), sum(end_ms - start_ms) FROM segments WHERE did = 'cam1' AND start_ms >= 0 GROUP BY quality");

  auto run = [&](int64_t now_ms, int times) {
    base::FakeClock clock(now_ms);
    recording::Manager m(bench::IdleConfig(*s, dir / "data", clock));
    std::vector<double> ms;
    for (int i = 0; i < times; ++i) ms.push_back(TimePrune(m));
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const int64_t week_end = kStart + int64_t{kMinutes} * 60000;
  // Retention 7 days: at the week's end every segment is just within it.
  const double idle = run(week_end, 9);
  std::printf("PruneRing, %d rows, nothing due: %.2f ms (median of 9; goal <= 50 ms)\n", kCameras * kMinutes, idle);
  // 1 %: the oldest 101 minutes of each camera's week.
  const double due = run(week_end + 101 * 60000, 1);
  std::printf("PruneRing, 1 %% due (%zu rows left): %.2f ms (goal <= 1000 ms)\n", store::AllSegments(*s).size(), due);

  // Reconcile: 20,000 files on disk, each with its row.
  testkit::TempDir rdir;
  auto rs = store::Store::Open(rdir / "data");
  rs->Tx([&](store::Db& db) {
    for (int i = 0; i < 20000; ++i) {
      const std::string rel = "Recordings/cam" + std::to_string(i % 16) + "/2026-01-" + std::to_string(10 + i / 1440 % 20) +
                              "/" + std::to_string(i) + ".mp4";
      std::filesystem::create_directories((rdir / "data" / rel).parent_path());
      std::FILE* f = std::fopen((rdir / "data" / rel).c_str(), "w");
      std::fclose(f);
      db.Run("INSERT INTO segments (did, quality, start_ms, end_ms, bytes, path, codec, width, height, frames) "
             "VALUES (?, 'hd', ?, ?, 0, ?, 'H264', 1920, 1080, 1500)",
             "cam" + std::to_string(i % 16), kStart + int64_t{i} * 60000, kStart + int64_t{i} * 60000 + 60000, rel);
    }
  });
  base::FakeClock clock(kStart);
  recording::Manager m(bench::IdleConfig(*rs, rdir / "data", clock));
  const auto t0 = std::chrono::steady_clock::now();
  m.Reconcile();
  std::printf("Reconcile over 20000 segment files: %.2f ms (goal <= 2000 ms)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
