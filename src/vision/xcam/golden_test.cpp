// Trained models, graphs and training figures are byte for byte what they were: the same on
// every machine and compiler (this file also runs against the package built
// with fast math and FMA, see CMakeLists.txt). After a deliberate change to
// training, rewrite the files with TAVREL_XCAM_WRITE_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "vision/xcam/graph_json.h"
#include "vision/xcam/household_testing.h"
#include "vision/xcam/model_json.h"
#include "vision/xcam/train.h"
#include "vision/xcam/validate.h"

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

// Four days of six people on three cameras.
HouseholdOptions Small() {
  HouseholdOptions ho;
  ho.days = 4;
  ho.cameras = 3;
  ho.visits = 4;
  return ho;
}

// Few projection rows, so the golden files stay small.
TrainOptions SmallTraining(const HouseholdOptions& ho) {
  TrainOptions o;
  o.loc = base::Zone();
  o.now_ns = ho.start_ns;
  o.deep_dims = 4;
  o.col_dims = 3;
  return o;
}

TEST(GoldenTest, TrainedModelsAndGraphKeepTheirBytes) {
  HouseholdOptions ho = Small();
  Household h = SimulateHousehold(ho);
  TrainOptions o = SmallTraining(ho);
  ExpectGolden("day_model.json", WriteModel(Train(h.tracks, o)));
  o.kind = "body";
  ExpectGolden("body_model.json", WriteModel(Train(h.tracks, o)));
  ExpectGolden("graph.json", WriteGraph(LearnGraph(h.tracks)));
}

// The training status as the look service fills it: the day model chosen
// with its breakdown, the body model's two points, the graph's links.
TEST(GoldenTest, TrainingStatusKeepsItsBytes) {
  HouseholdOptions ho = Small();
  Household h = SimulateHousehold(ho);
  ValidateOptions o;
  o.loc = base::Zone();
  o.min_queries = 20;
  o.training = SmallTraining(ho);
  Status s;
  s.trained_ns = ho.start_ns;
  std::set<std::string> people;
  std::map<std::string, CameraStatus> cameras;
  for (const Track& t : h.tracks) {
    if (!t.person.empty()) people.insert(t.person);
    if (t.enrolled) {
      ++s.enrolled;
      continue;
    }
    CameraStatus& c = cameras[t.camera];
    c.camera = t.camera;
    ++c.tracks;
    ++s.tracks;
    c.labelled += t.Labelled();
    s.labelled += t.Labelled();
  }
  s.people = int64_t(people.size());
  for (const auto& [id, c] : cameras) s.cameras.push_back(c);

  DaySelection day = SelectDay(h.tracks, o);
  ASSERT_TRUE(day.model);
  s.day = day.point;
  s.day_model = day.model->raw ? "raw" : "learned";
  ApplyBreakdown(Breakdown(day.queries, day.point, true), s);
  o.kind = "body";
  Validation body = Validate(h.tracks, o);
  s.body = body.point;
  s.body_hint = ChooseOperatingPoint(body.queries, o.min_queries, false, kHintMaxFAR);
  for (const Link& l : LearnGraph(h.tracks).links) s.links += l.valid;
  s.train_seconds = 1.5;
  ExpectGolden("status.json", json::Dump(StatusJson(s)));
}

}  // namespace
}  // namespace tavrel::xcam
