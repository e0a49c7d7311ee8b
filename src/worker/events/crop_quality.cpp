#include "worker/events/crop_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vision/img/still.h"

namespace tavrel::worker {

namespace {

// The grading constants: a face sits in the middle of the crop the engine
// cuts, so only its inner window is judged.
constexpr int64_t kWindowDiv = 112;
constexpr int64_t kWindowX0 = 20, kWindowX1 = 92, kWindowY0 = 20, kWindowY1 = 100;
constexpr double kDarkMean = 45;       // mean luma below: too dark
constexpr double kBrightLuma = 250;    // a pixel this bright or brighter counts as blown out
constexpr double kOverexposed = 0.25;  // share of such pixels above: overexposed
constexpr double kBlurVariance = 45;   // Laplacian variance below: too blurry
constexpr double kVarianceNorm = 250;  // score normalisers
constexpr double kMeanNorm = 90;

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

CropGrade CropQuality(std::span<const uint8_t> bytes) {
  const auto header = img::ReadStillHeader(bytes);
  if (!header || header->w > kMaxCropSide || header->h > kMaxCropSide) return {"unreadable", 0};
  const auto picture = img::FromImage(bytes, int64_t{kMaxCropSide} * kMaxCropSide);
  if (!picture || picture->empty()) return {"unreadable", 0};
  const int64_t w = picture->w(), h = picture->h();
  const int64_t x0 = w * kWindowX0 / kWindowDiv, x1 = w * kWindowX1 / kWindowDiv;
  const int64_t y0 = h * kWindowY0 / kWindowDiv, y1 = h * kWindowY1 / kWindowDiv;
  if (x1 - x0 < 3 || y1 - y0 < 3) return {"too_small", 0};

  // Luma on 16-bit colour channels (8-bit value v is v * 257) brought back
  // to 0..255, so grades match those of crops decoded at 16 bits.
  const auto pix = picture->pix();
  std::vector<double> luma(size_t(w * h));
  for (size_t i = 0; i < luma.size(); ++i) {
    const double r = pix[3 * i] * 257.0, g = pix[3 * i + 1] * 257.0, b = pix[3 * i + 2] * 257.0;
    luma[i] = (0.299 * r + 0.587 * g + 0.114 * b) / 257;
  }
  auto at = [&](int64_t x, int64_t y) { return luma[size_t(y * w + x)]; };

  int64_t n = 0, bright = 0;
  double sum_d = 0, sum_d2 = 0, sum_l = 0;
  for (int64_t y = std::max<int64_t>(y0, 1); y < std::min(h - 1, y1); ++y) {
    for (int64_t x = std::max<int64_t>(x0, 1); x < std::min(w - 1, x1); ++x) {
      const double l = at(x, y);
      const double d = 4 * l - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
      ++n;
      sum_d += d;
      sum_d2 += d * d;
      sum_l += l;
      if (l >= kBrightLuma) ++bright;
    }
  }
  if (n == 0) return {"too_small", 0};
  const double mean = sum_l / double(n);
  const double variance = sum_d2 / double(n) - (sum_d / double(n)) * (sum_d / double(n));
  const double bright_share = double(bright) / double(n);

  CropGrade grade;
  if (mean < kDarkMean) {
    grade.reason = "too_dark";
  } else if (bright_share > kOverexposed) {
    grade.reason = "overexposed";
  } else if (variance < kBlurVariance) {
    grade.reason = "too_blurry";
  }
  const double score =
      std::sqrt(Clamp01(variance / kVarianceNorm) * Clamp01(mean / kMeanNorm) * Clamp01(1 - 2 * bright_share));
  grade.quality = std::round(score * 100) / 100;  // std::round: half away from zero
  return grade;
}

}  // namespace tavrel::worker
