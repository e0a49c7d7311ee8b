#include "locks/references.h"

#include <algorithm>
#include <utility>

namespace tavrel::locks {
namespace {

// One pixel in 64 is plenty to tell a grey infrared picture from colour.
constexpr int64_t kSampleStep = 8;
// Samples this dark carry no usable colour.
constexpr int kDarkMax = 8;
constexpr double kNightSaturation = 0.04;

}  // namespace

bool IsNightPicture(const img::RGB& pic) {
  if (pic.empty() || pic.w() == 0) return false;
  const auto pix = pic.pix();
  const int64_t w = pic.w();
  double sum = 0;
  int64_t samples = 0;
  for (int64_t y = 0; y < pic.h(); y += kSampleStep) {
    for (int64_t x = 0; x < w; x += kSampleStep) {
      const size_t i = static_cast<size_t>((y * w + x) * 3);
      const int mx = std::max({pix[i], pix[i + 1], pix[i + 2]});
      const int mn = std::min({pix[i], pix[i + 1], pix[i + 2]});
      ++samples;
      if (mx > kDarkMax) sum += static_cast<double>(mx - mn) / mx;
    }
  }
  return samples > 0 && sum / static_cast<double>(samples) < kNightSaturation;
}

std::string_view LightingNow(int64_t now_ms, const base::Zone& zone) {
  const int hour = zone.At(now_ms).minute / 60;
  return hour >= 6 && hour < 18 ? "day" : "night";
}

lock::References NewestReferences(lock::References refs, const std::vector<std::string>& lock_ids,
                                  const OwnReferenceOf& own_reference) {
  for (const std::string& id : lock_ids) {
    std::optional<lock::OwnReference> own = own_reference(id);
    if (!own || own->pic.empty()) continue;
    const bool night = IsNightPicture(own->pic);
    img::RGB& pic = night ? refs.night : refs.day;
    int64_t& at = night ? refs.night_at_ms : refs.day_at_ms;
    if (!pic.empty() && own->at_ms <= at) continue;
    pic = std::move(own->pic);
    at = own->at_ms;
  }
  return refs;
}

lock::References HandOffReferences(bool no_seed, const std::function<lock::References()>& camera,
                                   std::map<std::string, lock::OwnReference, std::less<>> own,
                                   const std::vector<std::string>& kept_ids) {
  lock::References refs;
  if (!no_seed) {
    refs = NewestReferences(camera(), kept_ids, [&](std::string_view id) -> std::optional<lock::OwnReference> {
      auto it = own.find(id);
      if (it == own.end()) return std::nullopt;
      return lock::OwnReference{it->second.pic.Clone(), it->second.at_ms};
    });
  }
  refs.own = std::move(own);
  return refs;
}

}  // namespace tavrel::locks
