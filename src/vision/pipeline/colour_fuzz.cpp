// Fuzz entry point: colour histograms and descriptors over arbitrary pixels
// and float boxes (NaN, huge, inverted). Every answer is a histogram of unit
// length or none.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vision/pipeline/colour.h"

using namespace tavrel;
using namespace tavrel::vision::pipeline;

namespace {

void CheckUnit(const std::vector<float>& h) {
  if (h.size() != kColourBins) std::abort();
  double ss = 0;
  for (float v : h) {
    if (!(v >= 0 && v <= 1)) std::abort();
    ss += double(v) * v;
  }
  if (std::abs(ss - 1) > 1e-4) std::abort();
}

}  // namespace

// Layout: width, height (1 byte each, 1..64), four float32 box corners,
// then pixels (repeated to fill the picture).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  int64_t w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  float c[4];
  std::memcpy(c, data + 2, sizeof c);
  const uint8_t* px = data + 18;
  size_t n = size - 18;
  base::Bytes pix(size_t(3 * w * h));
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = n ? px[i % n] : 0;
  std::optional<img::RGB> pic = img::RGB::FromPixels(w, h, std::move(pix));
  if (!pic) std::abort();
  if (std::optional<ColourHist> hist = ColourHistOf(*pic, c[0], c[1], c[2], c[3])) {
    CheckUnit(hist->bins);
    if (!(hist->saturation >= 0 && hist->saturation <= 1)) std::abort();
  }
  if (std::optional<ColourDesc> d = DescribeColour(*pic, {c[0], c[1], c[2], c[3]})) {
    CheckUnit(d->upper);
    CheckUnit(d->lower);
    float s = Sim(*d, *d);
    if (d->ok() ? !(s > 0.999f && s < 1.001f) : s != -1) std::abort();
  }
  return 0;
}
