// The same-person pair model: two tracks' descriptors in, the probability
// that both show one person out.
//
// A "day" model compares tracks of one local day (learned deep and colour
// projections, raw colour, shape, gait, camera, view and elevation cues); a
// "body" model compares tracks of different days without clothes (shape,
// gait, camera, view, elevation); a raw day model learns nothing and scores
// by plain cosine through RawScorer.
//
// A model is built whole by Train, completed by validation and published
// as shared_ptr<const Model>; it is never changed after, so any number of
// threads may Embed and Prob at once. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vision/xcam/describe.h"

namespace tavrel::xcam {

// A model's decision thresholds and the validation figures behind them; a
// threshold of 2 means never. All zero before validation.
struct OperatingPoint {
  bool ready = false;
  double appearance = 0;
  double app_margin = 0;
  double handoff = 0;
  double handoff_margin = 0;
  int64_t queries = 0;
  int64_t eligible = 0;
  int64_t correct = 0;
  int64_t wrong = 0;
  double recall = 0;
  double far = 0;
  double far_upper = 0;
  std::string why;  // why the point is not ready
};

// One view of a track prepared for one model.
struct EmbView {
  std::vector<float> deep;     // projected deep vector, unit length; empty when none
  std::vector<float> col;      // projected colour vector, unit length; empty when none
  std::vector<float> col_raw;  // the colour descriptor as described
  std::vector<float> shape;    // 6 proportions, negative unknown
  int64_t n = 0;               // samples behind the view
};

// A track's descriptor prepared for one model; kept by the caller.
struct Emb {
  std::string camera;
  std::string main;                      // "front", "side", "back" or "all"
  std::string elev;                      // "level", "high", "steep" or empty
  std::map<std::string, EmbView> views;  // the descriptor's view names
  std::vector<float> gait;
};

inline constexpr size_t kFeatures = 8;
using Features = std::array<double, kFeatures>;

// The marker of a feature that cannot be computed (a quiet NaN; never
// written to JSON).
inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

class Scorer {
 public:
  virtual ~Scorer() = default;
  // Prepares a descriptor of a track on the camera. Never fails.
  virtual Emb Embed(const Desc& d, const std::string& camera) const = 0;
  // a is the track being named, b a reference track; the order matters.
  virtual double Prob(const Emb& a, const Emb& b) const = 0;
};

// Plain cosine of deep and colour descriptors, nothing learned: a
// similarity in -1..1, not a calibrated probability.
class RawScorer : public Scorer {
 public:
  Emb Embed(const Desc& d, const std::string& camera) const override;
  double Prob(const Emb& a, const Emb& b) const override;
};

struct Model : Scorer {
  int64_t version = 3;
  std::string kind;  // "day" or "body"
  int64_t trained_ns = 0;
  int64_t deep_dim = 0;                                // length of the deep vectors Embed projects; 0 none
  int64_t col_dim = 0;                                 // length of the colour vectors Embed projects; 0 none
  std::map<std::string, std::vector<float>> cam_deep;  // per-camera mean deep vector
  std::map<std::string, std::vector<float>> cam_col;   // per-camera mean colour vector
  std::vector<float> all_deep;
  std::vector<float> all_col;
  std::vector<std::vector<float>> deep_proj;  // rows of deep_dim values
  std::vector<std::vector<float>> col_proj;   // rows of col_dim values
  std::vector<float> shape_std;               // 6 spreads, or empty
  std::vector<float> gait_std;                // 4 spreads, or empty
  std::array<bool, kFeatures> use{};
  // Intercept then one weight per feature; a learned model always has both
  // these and the feature means (a raw model has neither).
  std::optional<std::array<double, kFeatures + 1>> weights;
  std::map<std::string, double> pair_bias;  // by PairKey
  std::map<std::string, double> view_bias;  // by view label
  std::optional<Features> feat_mean;
  OperatingPoint op;
  OperatingPoint hint;
  int64_t tracks = 0;
  int64_t labelled = 0;
  int64_t enrolled = 0;
  int64_t people = 0;
  int64_t pairs = 0;
  int64_t positive = 0;
  bool raw = false;

  Emb Embed(const Desc& d, const std::string& camera) const override;
  // In [0, 1] for a learned model; the raw similarity for a raw one.
  double Prob(const Emb& a, const Emb& b) const override;
  // What Prob makes of a pair's features f (kMissing where not known) and
  // the pair's camera and view biases: 0 when none of the first five used
  // features is known. A learned model only.
  double ProbOfFeatures(const Features& f, double pair, double view) const;
  // The sum whose logistic ProbOfFeatures is; none when it is 0 for want of
  // a known feature.
  std::optional<double> Logit(const Features& f, double pair, double view) const;
  // The learned biases of a camera pair and of a view label; 0 unknown.
  double PairBias(const std::string& x, const std::string& y) const;
  double ViewBias(const std::string& label) const;
};

// Version 3, kind "day", raw, nothing learned.
Model RawModel();

// The matched views of a (under its main view, else "all") and b (the same
// name when a's main view is not "all" and b has it with samples, else
// "all"), and the pair's view label (that name, or "mixed").
// The views point into a and b (or to an empty view) and live as long as
// they do.
struct MatchedViews {
  const EmbView* a;
  const EmbView* b;
  std::string label;
};
MatchedViews ViewsOf(const Emb& a, const Emb& b);

// The eight pair features (missing ones kMissing) and the view label; a
// null model counts as one without spreads.
struct PairFeatureSet {
  Features f;
  std::string label;
};
PairFeatureSet PairFeaturesOf(const Model* m, const Emb& a, const Emb& b);

// Embed with a possibly absent model: without one only col_raw, shape and n
// are filled.
Emb EmbedWith(const Model* m, const Desc& d, const std::string& camera);

// A model's projection rows laid out for embedding many tracks: eight rows
// side by side, so one vector product serves all eight, each row's sum
// still taken in its own order. Embed through it is the model's Embed to
// the bit. Made once per installed model; read-only after.
class FastEmbed {
 public:
  FastEmbed() = default;
  explicit FastEmbed(const Model& m);
  // m.Embed(d, camera); m is the model this was made from (a subclass's own
  // Embed is called as it is). before, when given, is m's embedding of an
  // earlier descriptor of the same track on the same camera whose blocks
  // differ from d's only in the views named in changed: the projections
  // of its other views are moved over instead of made again.
  Emb Embed(const Model& m, const Desc& d, const std::string& camera, Emb* before = nullptr,
            std::span<const std::string> changed = {}) const;

  // Rows of one length in blocks of kBlock, value j of the block's rows
  // side by side at (block * cols + j) * kBlock; a last block short of rows
  // is padded with zeros. No rows when the rows differ in length.
  static constexpr size_t kBlock = 8;
  struct Blocks {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> values;
  };
  static Blocks BlocksOf(const std::vector<std::vector<float>>& rows);
  // Project(rows, v) to the bit for the rows b was made of.
  static std::vector<float> Project(const Blocks& b, const std::vector<float>& v);

 private:
  Blocks deep_, col_;
};

// The two camera ids in ascending byte order joined by "|".
std::string PairKey(const std::string& x, const std::string& y);

// The cosine when both are non-empty and of one length; else kMissing.
double CosineOrMissing(const std::vector<float>& x, const std::vector<float>& y);

// v less the camera mean (or the overall mean when the camera's does not
// fit; nothing when neither fits), made unit length.
std::vector<float> Centre(const std::vector<float>& v, const std::vector<float>& cam_mean,
                          const std::vector<float>& all_mean);
// One single-precision dot product per row, made unit length; the vector
// itself when there are no rows.
std::vector<float> Project(const std::vector<std::vector<float>>& rows, const std::vector<float>& v);
// e^(-mean scaled absolute difference) over the indices known on both
// sides; kMissing when x is empty, the lengths differ or nothing is known.
double SpreadSim(std::span<const float> x, std::span<const float> y, std::span<const float> spread);
// What SpreadSim takes Exp of: minus the mean scaled absolute difference,
// or kMissing.
double SpreadExponent(std::span<const float> x, std::span<const float> y, std::span<const float> spread);

}  // namespace tavrel::xcam
