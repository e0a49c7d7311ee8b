// The recorded-video player on the real clock. A plain program that prints:
// - how late each sample leaves against its due time (the first shown
//   sample's send time plus its recorded offset divided by the speed) at
//   speeds 1 and 8: p50, p99 and max in ms (goal: p99 <= 5 ms);
// - the CPU time of four players playing at speed 1 at once, as a share of
//   one core.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/manager.h"
#include "recording/player.h"
#include "recording/player_testing.h"
#include "recording_idle_config.h"
#include "store/store.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using Steady = std::chrono::steady_clock;

constexpr int64_t kStart = 1'767'268'800'000;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Plays n samples from kStart and returns each one's lateness in ms.
std::vector<double> Lateness(recording::Manager& m, int speed, int n) {
  auto p = recording::Player::New(m, "cam1", kStart, speed, "loop", base::SystemClock());
  auto producer = p->Dial();
  const live::Media media = producer->Medias().front();
  std::mutex mu;
  std::vector<std::pair<uint32_t, Steady::time_point>> sent;
  producer->Track(media, media.codecs.front())->SetInput([&](const live::Packet& packet) {
    std::lock_guard lock(mu);
    sent.emplace_back(packet.timestamp, Steady::now());
  });
  std::thread run([&] {
    try {
      producer->Start();
    } catch (const std::exception&) {
    }
  });
  const auto limit = Steady::now() + std::chrono::milliseconds(n * recording::testing::kSampleMs / speed + 5'000);
  while (Steady::now() < limit) {
    {
      std::lock_guard lock(mu);
      if (sent.size() >= static_cast<size_t>(n)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p->Close();
  producer->Stop();
  run.join();
  std::vector<double> late;
  for (const auto& [ts, at] : sent) {
    const double offset_ms = static_cast<double>(ts) / 90.0 / speed;  // timestamps follow recorded time
    late.push_back(std::chrono::duration<double, std::milli>(at - sent.front().second).count() - offset_ms);
  }
  return late;
}

double Pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  testkit::TempDir dir;
  auto s = store::Store::Open(dir.path() / "data");
  recording::Manager m(bench::IdleConfig(*s, dir.path() / "data", base::SystemClock()));
  constexpr int kSamples = 600;  // 24 s recorded, one keyframe a second
  recording::testing::PutSegment(*s, dir.path() / "data", "cam1", "hd", kStart, kSamples, 25);

  for (auto [speed, n] : {std::pair{1, 150}, std::pair{8, kSamples}}) {
    auto late = Lateness(m, speed, n);
    std::printf("speed %d: %zu samples, late p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", speed, late.size(),
                Pct(late, 0.5), Pct(late, 0.99), Pct(late, 1.0));
  }

  const double cpu0 = CpuSeconds();
  const auto t0 = Steady::now();
  std::vector<std::thread> four;
  for (int i = 0; i < 4; ++i) four.emplace_back([&] { Lateness(m, 1, 150); });
  for (auto& t : four) t.join();
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("4 players at speed 1: %.1f s, CPU %.2f%% of one core\n", wall, 100 * (CpuSeconds() - cpu0) / wall);
  m.Close();
}
