// Training of the pair model from stored person tracks.
//
// Deterministic: the same tracks in the same order with the same options
// give the same model, byte for byte, on every machine (the only random
// draw is the subspace iteration's start with seed 1). Runs entirely in the
// caller's thread and touches no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/zone.h"
#include "vision/xcam/linalg.h"
#include "vision/xcam/model.h"

namespace tavrel::xcam {

// Zero or empty settings take the defaults shown.
struct TrainOptions {
  std::string kind = "day";       // "day" (same local day) or "body" (different days)
  std::optional<base::Zone> loc;  // zone of the tracks' local days; none: the machine's
  int64_t deep_dims = 64;         // rows of the deep projection (day models)
  int64_t col_dims = 32;          // rows of the colour projection (day models)
  std::optional<int64_t> now_ns;  // written as the model's training time; none: now
  int64_t max_pairs = 60000;      // most training pairs kept
};

// Learns a model of the options' kind; its operating points stay zero for
// validation to fill. Throws Error(kErrNotEnoughLabelled) with fewer than 6
// named qualifying tracks, fewer than 2 people, or fewer than 3 same-person
// or 3 other pairs; an unknown kind throws Error too.
Model Train(std::span<const Track> tracks, const TrainOptions& options);
// The same over tracks given by pointer, in that order: validation trains
// on most of the tracks many times over without copying them.
Model Train(std::span<const Track* const> tracks, const TrainOptions& options);

// The parts of training, for tests and the benchmark.

// One track's input to projection learning.
struct ProjRow {
  const Block* b;     // the descriptor's "all" block
  std::string cam;    // the track's camera
  std::string group;  // person "@" local day; empty when unnamed
};

// k projection rows of dimension d learned from the rows' deep (or colour)
// vectors of exactly d values, centred on the camera means: their top
// principal directions, whitened within the groups. None when d is 0, fewer
// than 8 vectors fit or fewer than 2 rows can be learned.
std::optional<std::vector<std::vector<float>>> LearnProj(std::span<const ProjRow> rows,
                                                         std::vector<float> Block::*vector, int64_t d,
                                                         const std::map<std::string, std::vector<float>>& cam_means,
                                                         const std::vector<float>& all_mean, int64_t k);

// The indices of the pairs kept out of m admitted: all of them up to max,
// else an evenly spaced selection by an accumulated double step (rounding
// may keep one more than max).
std::vector<int64_t> SelectPairs(int64_t m, int64_t max);

// Weighted logistic regression by at most 50 Newton steps with a ridge per
// column: the coefficients, one per column of the n x p design matrix.
Vector FitLogistic(const Matrix& design, std::span<const double> labels, std::span<const double> weights,
                   std::span<const double> ridge);

}  // namespace tavrel::xcam
