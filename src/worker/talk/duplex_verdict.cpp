#include "worker/talk/duplex_verdict.h"

#include <algorithm>
#include <cmath>

namespace tavrel::worker {
namespace {

constexpr int kBins = DuplexMeter::kBins;
constexpr int kMinBins = 50;        // voiced bins; written bins and heard levels of the muted test
constexpr double kClampDb = 40;     // voice above its floor, camera sound around its median
constexpr double kLevelCorr = 0.4;  // of levels, of level changes, of voiced pairs
constexpr double kChangeCorr = 0.3;
constexpr double kPairCorr = 0.3;
constexpr int kMinPairs = 25;
constexpr double kEchoContrastDb = 3;
constexpr double kMutedBelowDb = 10;  // under the 5th percentile
constexpr double kMutedWritten = 0.6, kMutedOther = 0.2;
constexpr int64_t kSilenceTestNs = 2'000'000'000;

void Differences(const DuplexSeries& x, DuplexSeries& d) {
  d[0] = 0;
  for (int i = 1; i < kBins; ++i) d[i] = x[i] - x[i - 1];
}

}  // namespace

double Pearson(std::span<const double> x, std::span<const double> y) {
  const size_t n = std::min(x.size(), y.size());
  if (n <= 1) return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= double(n);
  my /= double(n);
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  if (sxx == 0 || syy == 0) return 0;
  return sxy / std::sqrt(sxx * syy);
}

double UpperMedian(std::span<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Inner(const DuplexSeries& s, const DuplexSeries& h, int k) {
  std::array<double, kBins> xs, ys;
  size_t n = 0;
  for (int i = 0; k + i < kBins; ++i) {
    if (s[i] > 0 && h[k + i] > -kClampDb) {
      xs[n] = s[i];
      ys[n] = h[k + i];
      ++n;
    }
  }
  if (n < size_t(kMinPairs)) return 0;
  return Pearson({xs.data(), n}, {ys.data(), n});
}

bool MutedWhilePlaying(const DuplexFlags& w, const DuplexSeries& r) {
  std::array<double, kBins> heard;
  size_t n = 0;
  for (double v : r) {
    if (v > -100) heard[n++] = v;
  }
  if (n < size_t(kMinBins)) return false;
  std::sort(heard.begin(), heard.begin() + n);
  const double q = heard[n / 20] - kMutedBelowDb;
  for (int k = kMinLag; k <= kMaxLag; ++k) {
    int c = 0, b = 0, l = 0, d = 0;
    for (int m = 0; k + m < kBins; ++m) {
      const bool muted = r[k + m] <= q;
      if (w[m]) {
        ++c;
        b += muted;
      } else {
        ++l;
        d += muted;
      }
    }
    if (c >= kMinBins && l > 0 && double(b) / c >= kMutedWritten && double(d) / l <= kMutedOther) return true;
  }
  return false;
}

std::optional<DuplexVerdict> Analyse(DuplexMeter& meter, int64_t t, int64_t silent_for) {
  meter.Advance(t);
  DuplexFlags w, missing;
  DuplexSeries s, h, r;
  int voiced = 0, heard = 0;
  for (int i = 0; i < kBins; ++i) {
    const int slot = meter.Slot(i);
    w[i] = meter.wrote()[slot];
    const bool voice = meter.voice()[slot];
    s[i] = voice ? std::clamp(meter.sent()[slot] - meter.sent_floor(), 0.0, kClampDb) : 0;
    h[i] = meter.heard()[slot];
    missing[i] = Missing(h[i]);
    r[i] = missing[i] ? -100 : h[i];
    voiced += voice;
    heard += !missing[i];
  }

  // The camera stays silent although the viewer has been silent too: it
  // mutes itself while its speaker is open.
  if (silent_for >= kSilenceTestNs) {
    const int k = int(std::min<int64_t>(silent_for / DuplexMeter::kBinNs, kBins));
    int gone = 0;
    for (int i = kBins - k; i < kBins; ++i) gone += missing[i];
    if (gone * 10 >= k * 9) return DuplexVerdict{"alternate", 0, true};
  }
  if (voiced < kMinBins || heard * 10 < kBins) return std::nullopt;

  std::array<double, kBins> levels;
  int n = 0;
  for (int i = 0; i < kBins; ++i) {
    if (!missing[i]) levels[n++] = h[i];
  }
  const double median = UpperMedian({levels.data(), size_t(n)});
  for (int i = 0; i < kBins; ++i) h[i] = missing[i] ? -kClampDb : std::clamp(h[i] - median, -kClampDb, kClampDb);

  if (MutedWhilePlaying(w, r)) return DuplexVerdict{"alternate", 0, false};

  DuplexSeries ds, dh;
  Differences(s, ds);
  Differences(h, dh);
  int lag = -1;
  double best = 0;
  for (int k = kMinLag; k <= kMaxLag; ++k) {
    const size_t len = size_t(kBins - k);
    const double p1 = Pearson({s.data(), len}, {h.data() + k, len});
    const double p2 = Pearson({ds.data(), len}, {dh.data() + k, len});
    if (p1 < kLevelCorr || p2 < kChangeCorr || Inner(s, h, k) < kPairCorr) continue;
    if (lag < 0 || p1 + p2 > best) {
      lag = k;
      best = p1 + p2;
    }
  }
  if (lag >= 0) {
    double with = 0, without = 0;
    int n_with = 0, n_without = 0;
    for (int u = 0; lag + u < kBins; ++u) {
      if (s[u] > 0) {
        with += h[lag + u];
        ++n_with;
      } else {
        without += h[lag + u];
        ++n_without;
      }
    }
    if (n_with > 0 && n_without > 0 && with / n_with - without / n_without >= kEchoContrastDb) {
      return DuplexVerdict{"echo", lag * (DuplexMeter::kBinNs / 1'000'000), false};
    }
  }
  return DuplexVerdict{"full", 0, false};
}

}  // namespace tavrel::worker
