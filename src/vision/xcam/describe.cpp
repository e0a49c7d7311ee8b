#include "vision/xcam/describe.h"

#include <algorithm>
#include <cmath>

#include "vision/xcam/strict_math.h"

namespace tavrel::xcam {
namespace {

using Samples = std::vector<const Sample*>;

// The sum of the samples' vectors of the first one's length, made unit
// length: the mean direction (the sum is not divided by the count). Vectors
// that are not all finite count as absent.
std::vector<float> MeanBlock(const Samples& samples, std::vector<float> Sample::*field) {
  std::vector<double> sum;
  for (const Sample* s : samples) {
    const std::vector<float>& v = s->*field;
    // A vector with a NaN or an infinity was not computed: one would turn
    // the whole block, and every model trained on it, into NaN.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); })) continue;
    if (sum.empty()) sum.assign(v.size(), 0);
    if (v.size() != sum.size()) continue;
    for (size_t i = 0; i < v.size(); ++i) sum[i] += v[i];
  }
  std::vector<float> out(sum.begin(), sum.end());
  Normalize(out);
  return out;
}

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

Block BlockOf(const Samples& samples) {
  Block b;
  b.deep = MeanBlock(samples, &Sample::deep);
  b.colour = MeanBlock(samples, &Sample::colour);
  b.shape = MedianBlock(samples, Proportions);
  b.n = int64_t(samples.size());
  return b;
}

}  // namespace

void Normalize(std::span<float> v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  if (s == 0) return;
  float k = float(1 / std::sqrt(s));
  for (float& x : v) x *= k;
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

Desc Describe(std::span<const Sample> samples, std::span<const float> gait) {
  Desc d;
  Samples all;
  for (const Sample& s : samples) all.push_back(&s);
  d.views["all"] = BlockOf(all);
  size_t front = 0, side = 0, back = 0;
  for (const char* facing : {"front", "side", "back"}) {
    Samples of;
    for (const Sample* s : all)
      if (s->facing == facing) of.push_back(s);
    if (of.empty()) continue;
    d.views[facing] = BlockOf(of);
    (facing[0] == 'f' ? front : facing[0] == 's' ? side : back) = of.size();
  }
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

bool Has(const Desc& d) {
  auto all = d.views.find("all");
  bool any =
      all != d.views.end() && (!all->second.deep.empty() || !all->second.colour.empty() || !all->second.shape.empty());
  return any || !d.gait.empty();
}

}  // namespace tavrel::xcam
