// The block gradient descriptor of a box and the similarity of two
// descriptors: how a watched spot is compared with its reference. Pure
// functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vision/lock/luma.h"
#include "vision/lock/row_sampler.h"

namespace tavrel::lock {

// 8 x 8 blocks of 10 values: gradient energy in 9 orientation bins and a
// flatness value, each block scaled to unit length.
inline constexpr size_t kDescriptorSize = 640;

// The descriptor of the box (x0, y0, x1, y1) in picture fractions. Always
// kDescriptorSize values: samples outside the picture are clamped to its
// border, so empty, inverted or outside boxes and 1x1 pictures still give
// one (flat blocks hold only the flatness value).
std::vector<float> Descriptor(const Luma& luma, float x0, float y0, float x1, float y1);
// The same into out, which holds kDescriptorSize values.
void DescriptorInto(const Luma& luma, float x0, float y0, float x1, float y1, float* out);

// The mean cosine of the blocks of two descriptors: 1 for equal ones; 0
// when the lengths differ or are 0.
float Similarity(std::span<const float> a, std::span<const float> b);
// Similarity(a, bs[k]) into out[k] for every k (out holds bs.size()
// values), bit for bit: the sums run side by side, each in its own order,
// so that one does not wait for the other's adds.
void Similarities(std::span<const float> a, std::span<const std::span<const float>> bs, float* out);

// How well boxes that share their left and right sides match references,
// as a search over shifted boxes asks: each pixel row is interpolated
// across the boxes' columns once and then serves every box that samples
// it, and a box is given up as soon as it can no longer reach a floor. A
// match is Similarity of Descriptor to the best reference, bit for bit.
// Keeps its buffers from use to use (34 values per pixel row of the
// picture); one thread at a time.
class ColumnDescriber {
 public:
  // The references of the next matches, kept as views that must outlive
  // them. One of another size than kDescriptorSize matches nothing.
  void Against(std::span<const std::span<const float>> refs);
  // Boxes from x0 to x1 across luma, which must outlive the next matches.
  void Columns(const Luma& luma, float x0, float x1);
  // max(0, the highest Similarity(Descriptor(luma, x0, y0, x1, y1), ref))
  // over the references, exact whenever it is at least floor; 0 once the
  // box is certain to fall below floor.
  float BestMatch(float y0, float y1, float floor);

 private:
  static constexpr size_t kBlockRows = 8;
  // The samples of the grid row at y, from the pixel rows' samples.
  void FillRow(const Luma::Tap& y, double* out);

  const Luma* luma_ = nullptr;
  RowSampler cols_;
  std::vector<double> across_;   // per pixel row, its samples at cols_
  std::vector<uint32_t> stamp_;  // per pixel row, the Columns call its samples belong to
  uint32_t columns_ = 0;
  std::vector<std::span<const float>> refs_;
  // Per reference, the lengths of its blocks summed per block row and in all.
  std::vector<std::array<double, kBlockRows>> row_len_;
  std::vector<double> len_;
  // Per reference, its values as doubles, block row after block row, and
  // within a row value k of every block side by side.
  std::vector<double> by_value_;
  // Per reference, the dot products of the rows of this box described so
  // far and the lengths of its blocks still to come.
  std::vector<double> known_, left_;
};

}  // namespace tavrel::lock
