#include "worker/frames/choose_frames.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/round.h"

namespace tavrel::worker {
namespace {

constexpr double kBlurryOfMedian = 0.35;
constexpr int64_t kApartMs = 700;  // two frames of one facing and view closer than this look alike
constexpr size_t kRejectsWithClean = 3, kRejectsAlone = 6;

// Best quality first, then the earlier.
bool Better(const FrameCand& a, const FrameCand& b) {
  if (a.m.quality != b.m.quality) return a.m.quality > b.m.quality;
  return a.ts < b.ts;
}

}  // namespace

void GradeFrames(std::vector<FrameCand>& cands) {
  std::vector<double> sharp;
  for (const FrameCand& c : cands)
    if (c.clean) sharp.push_back(c.sharp);
  std::sort(sharp.begin(), sharp.end());
  const size_t n = sharp.size();
  const double median = n > 0 ? sharp[n / 2] : 0;
  const double p90 = n > 0 ? std::max(sharp[(9 * n) / 10], 0.000001) : 1;
  for (FrameCand& c : cands) {
    if (c.clean && c.sharp < kBlurryOfMedian * median) {
      c.m.reason = "too_blurry";
      c.clean = false;
    }
    const double tall = static_cast<double>(c.m.box[3]) - static_cast<double>(c.m.box[1]);
    const double q = 0.45 * c.pose + 0.2 * std::min(1.0, tall / 400) + 0.35 * std::min(1.0, c.sharp / p90);
    c.m.quality = base::RoundTo(q, 100);
  }
}

std::vector<FrameCand> ChooseFrames(std::vector<FrameCand> cands) {
  GradeFrames(cands);
  std::map<std::string, std::vector<FrameCand>> buckets;
  std::vector<FrameCand> rejects;
  for (FrameCand& c : cands) {
    if (!c.clean) {
      rejects.push_back(std::move(c));
      continue;
    }
    buckets[std::string(FacingGroup(c.m.facing)) + "|" + c.m.view].push_back(std::move(c));
  }
  struct Key {
    std::string text;
    std::vector<FrameCand>* bucket;
    size_t next = 0;
    std::vector<int64_t> chosen_ts{};
  };
  std::vector<Key> keys;
  for (auto& [text, bucket] : buckets) {
    std::stable_sort(bucket.begin(), bucket.end(), Better);
    keys.push_back({text, &bucket});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    const FrameCand &fa = a.bucket->front(), &fb = b.bucket->front();
    if (fa.m.quality != fb.m.quality) return fa.m.quality > fb.m.quality;
    if (fa.ts != fb.ts) return fa.ts < fb.ts;
    return a.text < b.text;
  });

  const size_t limit = kMaxChosenFrames - std::min(rejects.size(), kRejectsWithClean);
  std::vector<FrameCand> chosen, spares;
  for (bool progress = true; progress && chosen.size() < limit;) {
    progress = false;
    for (Key& k : keys) {
      // The limit holds inside a pass too: a pass never chooses past it.
      if (chosen.size() >= limit) break;
      while (k.next < k.bucket->size()) {
        FrameCand& c = (*k.bucket)[k.next++];
        const bool near = std::any_of(k.chosen_ts.begin(), k.chosen_ts.end(), [&](int64_t t) {
          return static_cast<double>(c.ts) - static_cast<double>(t) < kApartMs &&
                 static_cast<double>(t) - static_cast<double>(c.ts) < kApartMs;
        });
        if (near) {
          spares.push_back(std::move(c));
          continue;
        }
        k.chosen_ts.push_back(c.ts);
        chosen.push_back(std::move(c));
        progress = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < chosen.size(); ++i) chosen[i].m.suggested = i < kSuggestedFrames;

  std::stable_sort(spares.begin(), spares.end(), Better);
  for (FrameCand& c : spares) {
    if (chosen.size() >= limit) break;
    c.m.suggested = false;
    chosen.push_back(std::move(c));
  }
  std::stable_sort(rejects.begin(), rejects.end(), Better);
  const size_t take = chosen.empty() ? kRejectsAlone : kRejectsWithClean;
  for (size_t t = 0; t < rejects.size() && t < take && chosen.size() < kMaxChosenFrames; ++t) {
    rejects[t].m.suggested = false;
    chosen.push_back(std::move(rejects[t]));
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const FrameCand& a, const FrameCand& b) { return a.ts < b.ts; });
  return chosen;
}

}  // namespace tavrel::worker
