// One appearance sample of a watched object: a hue histogram weighted by
// saturation, the object's colourfulness and its gradient descriptor, and
// how two samples compare. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vision/img/rgb.h"
#include "vision/lock/box.h"
#include "vision/lock/luma.h"

namespace tavrel::lock {

inline constexpr int kHueBins = 18;

struct Signature {
  std::vector<float> hue;   // kHueBins values summing to 1, or empty (night, no colour)
  float chroma = 0;         // mean squared saturation of the sampled pixels
  std::vector<float> grad;  // the box's Descriptor
  int64_t at_ms = 0;
};

using Gains = std::array<float, 3>;

// Grey-world gains for R, G, B from every 11th pixel: each channel scaled to
// the mean of the three sums. (1, 1, 1) when any sum is 0 (black, empty).
Gains GreyWorld(const img::RGB& pic);

// The signature of box; grad from luma always, colour from pic (gains
// applied) unless night or pic is empty. Boxes partly or wholly outside
// the picture sample only what lies inside; at_ms is 0.
Signature SignatureOf(const img::RGB& pic, const Luma& luma, bool night, const Rect& box, const Gains& gains);
// The same into out, whose lists keep their storage; out.at_ms is left alone.
void SignatureInto(const img::RGB& pic, const Luma& luma, bool night, const Rect& box, const Gains& gains,
                   Signature& out);

// Similarity of a stored and an observed signature, 0..1 in practice:
// gradients alone when either lacks colour, otherwise colour weighs up to
// one half as the more colourful one reaches a mean squared saturation of
// 0.04, scaled down when one is less than 0.4 times as colourful.
float Match(const Signature& stored, const Signature& seen);
// The highest Match of seen with any of stored, or with gradients_only the
// highest Similarity of their grads; 0 for none. The same bits as taking
// them one by one, in less time.
float BestMatch(std::span<const Signature> stored, const Signature& seen, bool gradients_only);

}  // namespace tavrel::lock
