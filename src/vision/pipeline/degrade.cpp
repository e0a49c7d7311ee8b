#include "vision/pipeline/degrade.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kHoldNs = 10'000'000'000;  // a level holds at least 10 s

std::string Pretty(Nanos d) {
  if (d >= std::chrono::seconds(1)) return fmt::format("{:.3f}s", double(d.count()) / 1e9);
  return fmt::format("{:.3f}ms", double(d.count()) / 1e6);
}

}  // namespace

bool Degrade::AddSample(Nanos d, Nanos& p95) {
  std::lock_guard lock(win_mu_);
  ring_[n_ % kWindow] = d;
  ++n_;
  size_t count = std::min<uint64_t>(n_, kWindow);
  std::array<Nanos, kWindow> sorted = ring_;
  std::sort(sorted.begin(), sorted.begin() + count);
  p95 = sorted[count * 95 / 100];
  return count >= kMinSamples;
}

void Degrade::Add(Nanos d, int64_t now_ns) {
  Nanos p95{0};
  if (!AddSample(d, p95)) return;
  std::lock_guard lock(mu_);
  int l = level_.load();
  bool held = now_ns - since_ns_ >= kHoldNs;
  if (p95 > budget_ && l == 0) {
    level_.store(1);
    since_ns_ = now_ns;
    logf_(fmt::format("pipeline: detection p95 {} over budget, degrade level 1", Pretty(p95)));
  } else if (p95 > budget_ && l == 1 && held) {
    level_.store(2);
    since_ns_ = now_ns;
    logf_(fmt::format("pipeline: detection p95 {} still over budget, degrade level 2 (pose off)", Pretty(p95)));
  } else if (p95 < budget_ * 4 / 10 && l > 0 && held) {
    level_.store(l - 1);
    since_ns_ = now_ns;
    logf_(fmt::format("pipeline: detection back within budget, degrade level {}", l - 1));
  }
}

int Degrade::Level() const {
  int forced = forced_.load();
  return forced > 0 ? forced : level_.load();
}

}  // namespace tavrel::vision::pipeline
