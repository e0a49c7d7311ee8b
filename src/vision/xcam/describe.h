// The descriptor of a track: its samples condensed view by view into blocks
// that the pair model compares, and the vector helpers the package shares.
//
// Pure functions; any thread. Pair-model training describes every track it
// reads, so the descriptor lives here beside the records it condenses.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vision/xcam/track.h"

namespace tavrel::xcam {

// The condensed appearance of a set of samples; each vector may be empty.
struct Block {
  std::vector<float> deep;
  std::vector<float> colour;
  std::vector<float> shape;
  int64_t n = 0;  // samples the block was built from
};

struct Desc {
  std::map<std::string, Block> views;  // always "all"; "front", "side", "back" when seen
  std::string main;                    // "front", "side", "back" or "all"
  std::vector<float> gait;             // the track's gait values, possibly empty
  std::string elev;                    // dominant view class, or empty
};

// Scales v in place to unit length: the sum of squares in double, every
// value times the float 1/sqrt(sum). An all-zero vector stays zero.
void Normalize(std::span<float> v);

// The sample's 6 body proportions with value 5 taken from the scene
// elevation and ShoulderTorso; empty when the sample has no shape.
std::vector<float> Proportions(const Sample& s);

// Blocks of all samples and of each facing, the main view, the gait as
// given and the most frequent view class.
Desc Describe(std::span<const Sample> samples, std::span<const float> gait);

// Describe built up as looks come at the end of a track: the sums behind
// each view's mean blocks are kept, so a new look costs only its own
// vectors. Of(samples, gait) is Describe(samples, gait) to the bit when
// the samples added are samples, in order; Describe itself is built on it.
class RunningDesc {
 public:
  // Adds samples[added()..] to the sums.
  void AddFrom(std::span<const Sample> samples);
  size_t added() const { return added_; }
  Desc Of(std::span<const Sample> samples, std::span<const float> gait) const;

 private:
  // The sum of a view's vectors of one field: the first finite one fixes
  // the length, vectors of another length or not all finite are skipped.
  struct Sum {
    std::vector<double> v;
    // Adds x to this sum and, when given, to also.
    void Add(const std::vector<float>& x, Sum* also = nullptr);
  };
  struct View {
    Sum deep, colour;
    // Their means as they stand: a new look changes two views of four.
    std::vector<float> deep_mean, colour_mean;
  };
  std::array<View, 4> views_{};  // "all", "front", "side", "back"
  size_t added_ = 0;
};

// The descriptor carries any appearance: a deep, colour or shape vector in
// "all", or gait values.
bool Has(const Desc& d);

}  // namespace tavrel::xcam
