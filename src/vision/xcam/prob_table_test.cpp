#include "vision/xcam/prob_table.h"

#include <gtest/gtest.h>

#include <bit>

#include "vision/xcam/household_testing.h"
#include "vision/xcam/train.h"

namespace tavrel::xcam {
namespace {

// Every pair of a simulated household's tracks scores the same through the
// table as through Model::Prob, to the bit, under a day and a body model;
// and tracks whose values do not fit a row still do.
TEST(ProbTableTest, ScoresAreModelProbToTheBit) {
  HouseholdOptions ho;
  ho.days = 4;
  ho.visits = 4;
  Household h = SimulateHousehold(ho);
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = ho.start_ns;
  // Tracks with no gait, no elevation, a longer gait and an extra view,
  // and clothes stripped as earlier days' tracks are held.
  h.tracks[1].gait.clear();
  for (Sample& s : h.tracks[2].samples) s.view.clear();
  h.tracks[3].gait = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  for (size_t i = 4; i < h.tracks.size(); i += 3)
    for (Sample& s : h.tracks[i].samples) s.deep.clear(), s.colour.clear();
  for (const char* kind : {"day", "body"}) {
    o.kind = kind;
    Model m = Train(h.tracks, o);
    ASSERT_TRUE(ProbTable::Serves(m));
    std::vector<Emb> embs;
    for (const Track& t : h.tracks) embs.push_back(m.Embed(Describe(t.samples, t.gait), t.camera));
    embs[5].views["extra"] = embs[5].views.begin()->second;
    ProbTable table;
    table.Resize(embs.size());
    for (size_t i = 0; i < embs.size(); ++i) table.Set(i, embs[i]);
    size_t pairs = 0, differing = 0;
    for (size_t a = 0; a < embs.size(); a += 7) {
      ProbTable::Query q = table.Prepare(m, embs[a]);
      for (size_t b = 0; b < embs.size(); ++b) {
        ++pairs;
        differing += std::bit_cast<uint64_t>(table.Prob(m, q, b)) != std::bit_cast<uint64_t>(m.Prob(embs[a], embs[b]));
      }
    }
    EXPECT_EQ(differing, 0u) << kind << " of " << pairs;
  }
}

// A row set after the query was prepared may bring a camera or elevation
// the query did not know: still Model::Prob's score.
TEST(ProbTableTest, RowsSetAfterPrepareScoreRight) {
  HouseholdOptions ho;
  ho.days = 3;
  ho.visits = 4;
  Household h = SimulateHousehold(ho);
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = ho.start_ns;
  o.kind = "body";
  Model m = Train(h.tracks, o);
  std::vector<Emb> embs;
  for (const Track& t : h.tracks) embs.push_back(m.Embed(Describe(t.samples, t.gait), t.camera));
  ProbTable table;
  table.Resize(embs.size());
  ProbTable::Query q = table.Prepare(m, embs[0]);
  for (size_t i = 0; i < embs.size(); ++i) {
    table.Set(i, embs[i]);
    EXPECT_EQ(table.Prob(m, q, i), m.Prob(embs[0], embs[i])) << i;
  }
}

}  // namespace
}  // namespace tavrel::xcam
