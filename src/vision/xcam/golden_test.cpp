// Trained models and graphs are byte for byte what they were: the same on
// every machine and compiler (this file also runs against the package built
// with fast math and FMA, see CMakeLists.txt). After a deliberate change to
// training, rewrite the files with TAVREL_XCAM_WRITE_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vision/xcam/graph_json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/train.h"

namespace tavrel::xcam {
namespace {

void ExpectGolden(const std::string& name, const std::string& text) {
  std::string path = std::string(TAVREL_TESTDATA) + "/golden/" + name;
  if (std::getenv("TAVREL_XCAM_WRITE_GOLDEN") != nullptr) std::ofstream(path) << text;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_TRUE(want.str() == text) << name << " differs from " << path;
}

TEST(GoldenTest, TrainedModelsAndGraphKeepTheirBytes) {
  HouseholdOptions ho;
  ho.days = 4;
  ho.cameras = 3;
  ho.visits = 4;
  Household h = SimulateHousehold(ho);
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = ho.start_ns;
  o.deep_dims = 4;
  o.col_dims = 3;
  ExpectGolden("day_model.json", WriteModel(Train(h.tracks, o)));
  o.kind = "body";
  ExpectGolden("body_model.json", WriteModel(Train(h.tracks, o)));
  ExpectGolden("graph.json", WriteGraph(LearnGraph(h.tracks)));
}

}  // namespace
}  // namespace tavrel::xcam
