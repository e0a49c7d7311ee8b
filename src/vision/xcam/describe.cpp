#include "vision/xcam/describe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

using Samples = std::vector<const Sample*>;

// Per position the upper median of the values that are neither negative nor
// NaN, -1 where there is none; empty when no sample has the vector.
std::vector<float> MedianBlock(const Samples& samples, std::vector<float> (*pick)(const Sample&)) {
  std::vector<std::vector<float>> vs;
  for (const Sample* s : samples) {
    std::vector<float> v = pick(*s);
    if (v.empty() || (!vs.empty() && v.size() != vs[0].size())) continue;
    vs.push_back(std::move(v));
  }
  if (vs.empty()) return {};
  std::vector<float> out(vs[0].size(), -1.0f);
  std::vector<float> col;
  for (size_t j = 0; j < out.size(); ++j) {
    col.clear();
    for (const auto& v : vs)
      if (v[j] >= 0) col.push_back(v[j]);  // NaN fails the test too
    if (col.empty()) continue;
    std::sort(col.begin(), col.end());
    out[j] = col[col.size() / 2];
  }
  return out;
}

constexpr std::array<const char*, 4> kViews = {"all", "front", "side", "back"};

// The index of a sample's facing in kViews; 0 ("all" only) for any other.
size_t FacingIndex(const std::string& facing) {
  for (size_t i = 1; i < kViews.size(); ++i)
    if (facing == kViews[i]) return i;
  return 0;
}

// v times the float 1/sqrt(s), s its sum of squares; unchanged when s is 0.
void ScaleBy(std::span<float> v, double s) {
  if (s == 0) return;
  float k = float(1 / std::sqrt(s));
  for (float& x : v) x *= k;
}

// Normalize of a and of b, their sums of squares taken side by side: each
// is still one chain of additions in its own order, and two chains overlap
// where one alone waits on every addition.
void NormalizeBoth(std::span<float> a, std::span<float> b) {
  double sa = 0, sb = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    sa += double(a[i]) * double(a[i]);
    sb += double(b[i]) * double(b[i]);
  }
  for (size_t i = n; i < a.size(); ++i) sa += double(a[i]) * double(a[i]);
  for (size_t i = n; i < b.size(); ++i) sb += double(b[i]) * double(b[i]);
  ScaleBy(a, sa);
  ScaleBy(b, sb);
}

}  // namespace

void Normalize(std::span<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  ScaleBy(v, s);
}

std::vector<float> Proportions(const Sample& s) {
  if (s.shape.empty()) return {};
  std::vector<float> p(6, -1.0f);
  std::copy_n(s.shape.begin(), std::min<size_t>(6, s.shape.size()), p.begin());
  p[5] = -1;
  // The measured shoulder-to-torso ratio shrinks with the camera's
  // elevation; undo it only where the view is shallow enough to trust.
  if (s.scene > 0 && s.scene <= 65 && s.shoulder_torso > 0 && (s.facing == "front" || s.facing == "back"))
    p[5] = std::min(3.0f, float(s.shoulder_torso * CosSmall(s.scene * M_PI / 180)));
  return p;
}

void RunningDesc::Sum::Add(const std::vector<float>& x, Sum* also) {
  // A vector with a NaN or an infinity was not computed: one would turn
  // the whole block, and every model trained on it, into NaN. Four values
  // at a time: each sum still takes one exact conversion and one rounded
  // addition per vector.
  using F4 = float __attribute__((vector_size(16)));
  using I4 = int32_t __attribute__((vector_size(16)));
  using D4 = double __attribute__((vector_size(32)));
  const size_t n = x.size(), quads = n / 4 * 4;
  I4 bad{};
  for (size_t i = 0; i < quads; i += 4) {
    I4 bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    bad |= (bits & 0x7f800000) == 0x7f800000;
  }
  bool finite = true;
  for (size_t k = 0; k < 4; ++k) finite = finite && bad[k] == 0;
  for (size_t i = quads; i < n; ++i) finite = finite && std::isfinite(x[i]);
  if (n == 0 || !finite) return;
  // The sums x goes into, read once for both.
  std::array<double*, 2> to{};
  size_t sums = 0;
  for (Sum* s : {this, also}) {
    if (s == nullptr) continue;
    if (s->v.empty()) s->v.assign(n, 0);
    if (n == s->v.size()) to[sums++] = s->v.data();
  }
  auto add = [&](auto*... sum) {
    for (size_t i = 0; i < quads; i += 4) {
      F4 f;
      std::memcpy(&f, &x[i], sizeof f);
      const D4 values = __builtin_convertvector(f, D4);
      auto into = [&](double* v) {
        D4 d;
        std::memcpy(&d, v + i, sizeof d);
        d += values;
        std::memcpy(v + i, &d, sizeof d);
      };
      (into(sum), ...);
    }
    for (size_t i = quads; i < n; ++i) ((sum[i] += x[i]), ...);
  };
  if (sums == 2) {
    add(to[0], to[1]);
  } else if (sums == 1) {
    add(to[0]);
  }
}

void RunningDesc::AddFrom(std::span<const Sample> samples) {
  std::array<bool, kViews.size()> added{};
  for (; added_ < samples.size(); ++added_) {
    const Sample& s = samples[added_];
    // Into "all" and, when it has one, the view of its facing.
    const size_t facing = FacingIndex(s.facing);
    View* also = facing == 0 ? nullptr : &views_[facing];
    views_[0].deep.Add(s.deep, also == nullptr ? nullptr : &also->deep);
    views_[0].colour.Add(s.colour, also == nullptr ? nullptr : &also->colour);
    added[0] = true;
    added[facing] = true;
  }
  // The mean directions of the views reached (the sums are not divided
  // by their counts), over the buffers of the last ones and made unit
  // length two at a time: the deep ones, then the colour ones.
  std::array<std::vector<float>*, 2 * kViews.size()> means{};
  size_t reached = 0;
  for (size_t i = 0; i < kViews.size(); ++i)
    if (added[i]) {
      View& v = views_[i];
      v.deep_mean.assign(v.deep.v.begin(), v.deep.v.end());
      v.colour_mean.assign(v.colour.v.begin(), v.colour.v.end());
      means[reached] = &v.deep_mean;
      means[kViews.size() + reached] = &v.colour_mean;
      ++reached;
    }
  std::copy_n(means.begin() + kViews.size(), reached, means.begin() + reached);
  for (size_t k = 0; k < 2 * reached; k += 2) NormalizeBoth(*means[k], *means[k + 1]);
}

Desc RunningDesc::Of(std::span<const Sample> samples, std::span<const float> gait) const {
  Desc d;
  std::array<Samples, kViews.size()> of;
  for (const Sample& s : samples) {
    of[0].push_back(&s);
    if (size_t i = FacingIndex(s.facing); i != 0) of[i].push_back(&s);
  }
  for (size_t i = 0; i < kViews.size(); ++i) {
    if (i != 0 && of[i].empty()) continue;
    Block& b = d.views[kViews[i]];
    b.deep = views_[i].deep_mean;
    b.colour = views_[i].colour_mean;
    b.shape = MedianBlock(of[i], Proportions);
    b.n = int64_t(of[i].size());
  }
  const size_t front = of[1].size(), side = of[2].size(), back = of[3].size();
  d.main = back > 0 && back >= side ? "back" : side > 0 ? "side" : front > 0 ? "front" : "all";
  d.gait.assign(gait.begin(), gait.end());
  std::map<std::string, int> counts;  // alphabetical, so the first of equals wins
  for (const Sample& s : samples)
    if (!s.view.empty()) ++counts[s.view];
  int best = 0;
  for (const auto& [view, n] : counts)
    if (n > best) {
      best = n;
      d.elev = view;
    }
  return d;
}

Desc Describe(std::span<const Sample> samples, std::span<const float> gait) {
  RunningDesc r;
  r.AddFrom(samples);
  return r.Of(samples, gait);
}

bool Has(const Desc& d) {
  auto all = d.views.find("all");
  bool any =
      all != d.views.end() && (!all->second.deep.empty() || !all->second.colour.empty() || !all->second.shape.empty());
  return any || !d.gait.empty();
}

}  // namespace tavrel::xcam
