#include "vision/xcam/prob_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "vision/xcam/household_testing.h"
#include "vision/xcam/train.h"

namespace tavrel::xcam {
namespace {

Household Small(int days) {
  HouseholdOptions ho;
  ho.days = days;
  ho.visits = 4;
  return SimulateHousehold(ho);
}

Model Trained(const Household& h, const char* kind) {
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = HouseholdOptions().start_ns;
  o.kind = kind;
  return Train(h.tracks, o);
}

std::vector<Emb> Embedded(const Household& h, const Model& m) {
  std::vector<Emb> embs;
  for (const Track& t : h.tracks) embs.push_back(m.Embed(Describe(t.samples, t.gait), t.camera));
  return embs;
}

// Every pair of a simulated household's tracks scores the same through the
// table as through Model::Prob, to the bit, under a day and a body model;
// and tracks whose values do not fit a row still do.
TEST(ProbTableTest, ScoresAreModelProbToTheBit) {
  Household h = Small(4);
  // Tracks with no gait, no elevation, a longer gait and an extra view,
  // and clothes stripped as earlier days' tracks are held.
  h.tracks[1].gait.clear();
  for (Sample& s : h.tracks[2].samples) s.view.clear();
  h.tracks[3].gait = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  for (size_t i = 4; i < h.tracks.size(); i += 3)
    for (Sample& s : h.tracks[i].samples) s.deep.clear(), s.colour.clear();
  for (const char* kind : {"day", "body"}) {
    Model m = Trained(h, kind);
    ASSERT_TRUE(ProbTable::Serves(m));
    std::vector<Emb> embs = Embedded(h, m);
    embs[5].views["extra"] = embs[5].views.begin()->second;
    ProbTable table;
    table.Resize(embs.size());
    for (size_t i = 0; i < embs.size(); ++i) table.Set(i, embs[i]);
    size_t pairs = 0, differing = 0, best_differing = 0;
    std::vector<size_t> all(embs.size());
    std::iota(all.begin(), all.end(), 0);
    auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    for (size_t a = 0; a < embs.size(); a += 7) {
      const ProbTable::Query q = table.Prepare(m, embs[a]);
      double best = -1;
      for (size_t b = 0; b < embs.size(); ++b) {
        ++pairs;
        const double p = m.Prob(embs[a], embs[b]);
        best = std::max(best, p);
        differing += bits(table.Best(m, q, std::span(&b, 1)).second) != bits(p);
      }
      // Over every row at once: the greatest score, from a row that gives it.
      const auto [at, got] = table.Best(m, q, all);
      ASSERT_LT(at, all.size());
      best_differing += bits(got) != bits(best) || bits(m.Prob(embs[a], embs[at])) != bits(best);
    }
    EXPECT_EQ(differing, 0u) << kind << " of " << pairs;
    EXPECT_EQ(best_differing, 0u) << kind;
  }
}

// Rows that differ from one another in the last bits of their vectors
// score within far less than any bracket's width: the best of them is
// still Model::Prob's greatest, from a row that gives it.
TEST(ProbTableTest, NearTwinsAreToldApartToTheBit) {
  Household h = Small(3);
  const Model m = Trained(h, "day");
  std::vector<Emb> embs = Embedded(h, m);
  const size_t tracks = embs.size();
  constexpr size_t kTwins = 8;
  // Twins of every track, twin k nudged by an ulp in every ninth value
  // from k of its vectors.
  for (size_t t = 0; t < tracks; ++t)
    for (size_t k = 0; k < kTwins; ++k) {
      Emb e = embs[t];
      for (auto& [name, v] : e.views)
        for (std::vector<float>* x : {&v.deep, &v.col, &v.col_raw})
          for (size_t j = k; j < x->size(); j += 9) (*x)[j] = std::nextafter((*x)[j], k % 2 ? 2.0f : -2.0f);
      embs.push_back(std::move(e));
    }
  ProbTable table;
  table.Resize(embs.size());
  for (size_t i = 0; i < embs.size(); ++i) table.Set(i, embs[i]);
  size_t wrong = 0;
  for (size_t a = 0; a < tracks; ++a) {
    // Every row but the query's own and its twins.
    std::vector<size_t> others;
    for (size_t i = 0; i < embs.size(); ++i)
      if (i != a && (i < tracks || (i - tracks) / kTwins != a)) others.push_back(i);
    double best = -1;
    for (size_t i : others) best = std::max(best, m.Prob(embs[a], embs[i]));
    const auto [at, got] = table.Best(m, table.Prepare(m, embs[a]), others);
    wrong += got != best || m.Prob(embs[a], embs[others[at]]) != best;
  }
  EXPECT_EQ(wrong, 0u) << "of " << tracks;
}

// A row set after the query was prepared may bring a camera or elevation
// the query did not know: still Model::Prob's score.
TEST(ProbTableTest, RowsSetAfterPrepareScoreRight) {
  Household h = Small(3);
  Model m = Trained(h, "body");
  std::vector<Emb> embs = Embedded(h, m);
  ProbTable table;
  table.Resize(embs.size());
  ProbTable::Query q = table.Prepare(m, embs[0]);
  for (size_t i = 0; i < embs.size(); ++i) {
    table.Set(i, embs[i]);
    EXPECT_EQ(table.Best(m, q, std::span(&i, 1)).second, m.Prob(embs[0], embs[i])) << i;
  }
}

}  // namespace
}  // namespace tavrel::xcam
