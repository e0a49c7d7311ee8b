// Clothing colours of a person box: a 52-bin histogram of the upper body
// and one of the lower body, compared by their Bhattacharyya coefficient.
// They tell whether two touching people's tracks swapped people, and link a
// person's visits on one camera and across cameras.
//
// Bins 0..47 are chromatic (hue sector x 6 + saturation band x 3 + value
// band; 8 sectors of 45 degrees, sector 0 centred on red), 48..51 achromatic
// by value quarter. Histograms hold square roots of bin frequencies scaled
// to unit length. Pure functions without state, safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/pipeline/observation.h"

namespace tavrel::vision::pipeline {

inline constexpr size_t kColourBins = 52;

struct ColourDesc {
  std::vector<float> upper{};  // kColourBins values or empty
  std::vector<float> lower{};
  bool gray = false;  // too unsaturated to compare

  // Both lists full and not gray: only such descriptors are compared.
  bool ok() const { return upper.size() == kColourBins && lower.size() == kColourBins && !gray; }
};

struct ColourHist {
  std::vector<float> bins;  // kColourBins values
  double saturation = 0;    // mean saturation of the sampled pixels
};

// The histogram of the region [x0, x1) x [y0, y1) (bounds truncated toward
// zero and clipped to the picture), every pixel up to 4000 pixels of area,
// every second up to 16000, every fourth above. None when no pixel lies in
// the picture or a bound is not finite.
std::optional<ColourHist> ColourHistOf(const img::RGB& pic, float x0, float y0, float x1, float y1);

// The descriptor of a person box in SD pixels; none when the box is under
// 48 x 12 pixels, touches the top (y0 <= 1) or the bottom (y1 >= h - 1),
// has a corner that is not finite or a region with no pixel.
std::optional<ColourDesc> DescribeColour(const img::RGB& pic, const img::Rect& box);

// 0.5 x (upper . upper + lower . lower) in single precision; -1 unless both
// are ok.
float Sim(const ColourDesc& a, const ColourDesc& b);

// Bin-wise sums scaled to unit length; gray when at least half are gray.
// Empty lists add nothing; an empty input gives the empty descriptor.
ColourDesc MeanColour(const std::vector<ColourDesc>& ds);

// No box of another id covers more than 5 % of box's area.
bool Isolated(uint64_t id, const std::unordered_map<uint64_t, img::Rect>& boxes, const img::Rect& box);

// Exit box a and entry box b (fractions of the picture): feet within 0.25
// of the frame, or both boxes at a frame edge (within 0.02).
bool NearOrEdges(const Box& a, const Box& b);

// +1: the two tracks swapped people; -1: each kept its own; 0: unknown.
int SwapVerdict(const ColourDesc& a_pre, const ColourDesc& a_post, const ColourDesc& b_pre, const ColourDesc& b_post);

}  // namespace tavrel::vision::pipeline
