// Model::Prob of one new track against many held ones, with what a learned
// model's features read of each held track in one contiguous table: the
// resolver's scoring otherwise walks every held track's view map and
// vectors on every call, and those scattered reads are most of its time.
//
// Rows are by slot (the caller's index of a held track) and point into the
// Emb they were made from, which must stay in place until the row is
// cleared. The scores are Model::Prob's to the bit: the same features from
// the same values, summed in the same order. Not thread-safe; the resolver
// holds its lock around every use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/xcam/model.h"

namespace tavrel::xcam {

class ProbTable {
 public:
  // m scores through the table: a plain learned Model (a subclass may
  // score otherwise, and a raw model reads other values).
  static bool Serves(const Model& m);

  static constexpr size_t kShape = 6;
  static constexpr size_t kGait = 4;

  // The new track a, prepared once per call: its matched view, its
  // elevation and camera as codes, and the camera pair and view biases.
  struct Query {
    const Emb* emb = nullptr;
    const EmbView* view = nullptr;  // a's own view, as ViewsOf takes it
    std::array<double, 3> norm2{};  // of its deep, col and col_raw vectors
    std::span<const float> all_shape;
    int main = -1;               // the view index b is looked up under; -1: "all" only
    double view_bias_main = 0;   // of the label a.main
    double view_bias_mixed = 0;  // of "mixed"
    double main_known = 0;       // feature 6 with a matched view
    int32_t camera = -1;         // -1: no held track's camera
    int32_t elev = -1;           // -1: no held track's elevation
    int32_t elevs = 0;           // elevation codes made by then
    bool elev_empty = true;
    std::vector<double> pair_bias;  // by camera code, for the codes made by then
    // 1 / the spreads SpreadExponent divides by, for Best's brackets.
    std::array<double, kShape> inv_shape{};
    std::array<double, kGait> inv_gait{};
  };
  // Rows set after Prepare still score right, through Model::Prob.
  Query Prepare(const Model& m, const Emb& a) const;

  // Makes the table slots long; new rows are empty.
  void Resize(size_t slots);
  // The row of slot from e, which must outlive it.
  void Set(size_t slot, const Emb& e);
  bool Has(size_t slot) const { return rows_[slot].emb != nullptr; }
  // An empty row is left unwritten: most clears come from tracks never
  // scored, whose rows lie cold.
  void Clear(size_t slot) {
    if (rows_[slot].emb != nullptr) rows_[slot] = Row{};
  }
  // Moves the row of from to to; from keeps a stale copy.
  void Move(size_t from, size_t to) { rows_[to] = rows_[from]; }
  // Empties every row and forgets the codes.
  void ClearAll();

  // The greatest m.Prob(*q.emb, row) over the filled rows of slots, to the
  // bit, and the position in slots of a row that gives it; position
  // slots.size() and -1 when slots is empty. Most rows never reach the
  // strict Exp: each row's logit is first bracketed with single-precision
  // cosines and libm's exp (their errors bounded, given a wide margin), and
  // only rows whose bracket reaches the best lower bound are scored
  // exactly. Where several
  // rows give the best value, which of them is named is not defined.
  std::pair<size_t, double> Best(const Model& m, const Query& q, std::span<const size_t> slots) const;

 private:
  static constexpr size_t kViews = 4;  // "front", "side", "back", "all"
  struct View {
    const EmbView* full = nullptr;  // the view itself, for the cosines; an empty one when absent
    std::array<double, 3> norm2{};  // of its deep, col and col_raw vectors
    std::array<float, kShape> shape{};
    uint8_t shape_len = 0;
    bool counted = false;  // present with samples
  };
  struct Row {
    const Emb* emb = nullptr;  // null: no row
    std::array<View, kViews> views;
    std::array<float, kGait> gait{};
    uint8_t gait_len = 0;
    bool irregular = false;  // longer values than the row holds: scored by Model::Prob
    int32_t camera = -1;
    int32_t elev = -1;  // -1: empty
  };
  static std::span<const float> ShapeOf(const View& v) { return {v.shape.data(), v.shape_len}; }
  // A row's features for q without the shape and gait similarities
  // (features 3 and 4), and the view bias it takes.
  struct Partial {
    Features x;
    bool matched = false;  // a's main view is the row's too
    double view_bias = 0;
  };
  // False for a row Model::Prob must score (irregular, or of a code made
  // after Prepare). The cosines (features 0 to 2) through cosine(x, its
  // squared norm, y, its squared norm): CosineOrMissing's, or Best's
  // quick one.
  template <typename Cosine>
  bool PartialOf(const Model& m, const Query& q, const Row& r, Partial& p, const Cosine& cosine) const;
  // The exponents whose Exp features 3 and 4 are (the shape one of the
  // "all" views where the matched views give none), through spread: the
  // exact SpreadExponent, or Best's quick one.
  template <typename Spread>
  static std::pair<double, double> Exponents(const Query& q, const Row& r, bool matched, const Spread& spread);

  std::vector<Row> rows_;
  std::unordered_map<std::string, int32_t> cameras_;
  std::vector<const std::string*> camera_names_;
  std::unordered_map<std::string, int32_t> elevs_;
};

}  // namespace tavrel::xcam
