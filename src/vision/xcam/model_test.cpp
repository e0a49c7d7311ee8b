#include "vision/xcam/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "base/json.h"
#include "vision/xcam/model_json.h"

namespace tavrel::xcam {
namespace {

EmbView View(std::vector<float> deep, std::vector<float> col, std::vector<float> shape, int64_t n = 1) {
  return {deep, col, col, shape, n};
}

// A day model with unit weights, no biases, and feature means a test can
// recognise.
Model DayModel() {
  Model m;
  m.kind = "day";
  m.use.fill(true);
  m.weights = std::array<double, 9>{0.5, 1, 1, 1, 1, 1, 1, 1, 1};
  m.feat_mean = Features{0.5, 0.5, 0.5, 0.25, 0.5, 0, 0, 0};
  return m;
}

double Logistic(double z) { return 1 / (1 + std::exp(-z)); }

TEST(ViewsOfTest, FollowsTheFirstTracksMainView) {
  EmbView a_all = View({1, 0}, {}, {}), a_side = View({0, 1}, {}, {});
  EmbView b_all = View({1, 1}, {}, {}), b_side = View({1, 0}, {}, {}), b_side_empty = View({1, 0}, {}, {}, 0);
  struct Case {
    const char* name;
    Emb a, b;
    const EmbView* want_a;
    const EmbView* want_b;
    const char* label;
  };
  Emb a_main_all{"c1", "all", "", {{"all", a_all}, {"side", a_side}}, {}};
  Emb a_main_side{"c1", "side", "", {{"all", a_all}, {"side", a_side}}, {}};
  Emb a_side_missing{"c1", "side", "", {{"all", a_all}}, {}};
  Emb b_with_side{"c2", "side", "", {{"all", b_all}, {"side", b_side}}, {}};
  Emb b_side_n0{"c2", "side", "", {{"all", b_all}, {"side", b_side_empty}}, {}};
  Case cases[] = {
      {"main all pairs as mixed", a_main_all, b_with_side, &a_main_all.views["all"], &b_with_side.views["all"],
       "mixed"},
      {"same main view", a_main_side, b_with_side, &a_main_side.views["side"], &b_with_side.views["side"], "side"},
      {"second has the view with N 0", a_main_side, b_side_n0, &a_main_side.views["side"], &b_side_n0.views["all"],
       "mixed"},
      {"first lacks its main view", a_side_missing, b_with_side, &a_side_missing.views["all"],
       &b_with_side.views["side"], "side"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchedViews v = ViewsOf(c.a, c.b);
    EXPECT_EQ(v.a->deep, c.want_a->deep);
    EXPECT_EQ(v.b->deep, c.want_b->deep);
    EXPECT_EQ(v.label, c.label);
  }
}

TEST(PairFeaturesTest, ComputesEachFeatureAsDefined) {
  Model m = DayModel();
  m.shape_std = {0.5f, 1, 1, 1, 1, 1};
  m.gait_std = {2, 1e-7f, 1, 1};
  Emb a{"c1", "front", "high", {{"all", View({0.6f, 0.8f}, {1, 0}, {0.4f, -1, 1, 1, 1, 1})}}, {1, 2, 3, 4}};
  Emb b{"c1", "all", "high", {{"all", View({1, 0}, {0.6f, 0.8f}, {0.6f, 2, 1, 1, 1, 1})}}, {2, 3, 3, 4}};
  PairFeatureSet p = PairFeaturesOf(&m, a, b);
  EXPECT_EQ(p.label, "mixed");
  EXPECT_DOUBLE_EQ(p.f[0], double(0.6f));
  EXPECT_DOUBLE_EQ(p.f[1], double(0.6f));
  EXPECT_DOUBLE_EQ(p.f[2], double(0.6f));
  // Index 0 scaled by 0.5, index 1 skipped (negative): (0.4 + 0 + 0 + 0 + 0) / 5.
  EXPECT_DOUBLE_EQ(p.f[3], std::exp(-(double(std::fabs(0.4f - 0.6f)) / 0.5) / 5));
  // Spreads under 1e-6 count as 1: (0.5 + 1 + 0 + 0) / 4.
  EXPECT_DOUBLE_EQ(p.f[4], std::exp(-1.5 / 4));
  EXPECT_EQ(p.f[5], 1);
  EXPECT_EQ(p.f[6], 0);
  EXPECT_EQ(p.f[7], 1);

  struct Elev {
    const char *a, *b;
    double want;
  } elevs[] = {{"", "high", 0}, {"level", "", 0}, {"steep", "steep", 1}, {"level", "high", -1}};
  for (const Elev& e : elevs) {
    a.elev = e.a;
    b.elev = e.b;
    EXPECT_EQ(PairFeaturesOf(&m, a, b).f[7], e.want) << e.a << "/" << e.b;
  }
}

TEST(PairModelTest, MissingFeaturesTakeTheirMeans) {
  Model m = DayModel();
  m.view_bias = {{"mixed", -0.25}, {"front", 3}};
  m.pair_bias = {{"c1|c2", 0.125}};
  // Shapes with nothing known on either side, in the matched and the "all"
  // views: feature 3 missing; no deep on b: feature 0 missing.
  Emb a{"c2", "all", "", {{"all", View({1, 0}, {1, 0}, {-1, -1, -1, -1, -1, -1})}}, {}};
  Emb b{"c1", "all", "", {{"all", View({}, {1, 0}, {1, 1, 1, 1, 1, 1})}}, {}};
  PairFeatureSet p = PairFeaturesOf(&m, a, b);
  EXPECT_TRUE(std::isnan(p.f[0]));
  EXPECT_TRUE(std::isnan(p.f[3]));
  EXPECT_TRUE(std::isnan(p.f[4]));
  double z = 0.5 + 0.125 - 0.25 + 0.5 /*mean 0*/ + 1 + 1 + 0.25 /*mean 3*/ + 0.5 /*mean 4*/ + 0 + 0 + 0;
  EXPECT_DOUBLE_EQ(m.Prob(a, b), Logistic(z));
  // A NaN in a vector makes its cosine NaN, which counts as missing too.
  b.views["all"].deep = {std::nanf(""), 1};
  EXPECT_TRUE(std::isnan(PairFeaturesOf(&m, a, b).f[0]));
  EXPECT_DOUBLE_EQ(m.Prob(a, b), Logistic(z));
}

TEST(PairModelTest, BodyModelWithoutShapeOrGaitGivesZero) {
  Model m = DayModel();
  m.kind = "body";
  m.use = {false, false, false, true, true, true, true, true};
  m.view_bias = {{"mixed", 5}};
  Emb a{"c1", "all", "high", {{"all", View({1, 0}, {1, 0}, {})}}, {}};
  Emb b{"c1", "all", "high", {{"all", View({1, 0}, {1, 0}, {})}}, {}};
  EXPECT_EQ(m.Prob(a, b), 0);
  b.gait = a.gait = {1, 1, 1, 1};
  EXPECT_GT(m.Prob(a, b), 0.99);
}

TEST(PairModelTest, ProbFollowsTheFirstTrack) {
  EXPECT_EQ(PairKey("y", "x"), "x|y");
  EXPECT_EQ(PairKey("x", "y"), "x|y");
  EXPECT_EQ(PairKey("B", "a"), "B|a");  // byte order
  EXPECT_EQ(PairKey("c", "c"), "c|c");
  Model m = DayModel();
  m.view_bias = {{"front", 2}, {"mixed", -2}};
  Emb a{"c1", "front", "", {{"all", View({1, 0}, {}, {})}, {"front", View({1, 0}, {}, {})}}, {}};
  Emb b{"c2", "side", "", {{"all", View({1, 0}, {}, {})}, {"front", View({1, 0}, {}, {})}}, {}};
  EXPECT_NE(m.Prob(a, b), m.Prob(b, a));
  EXPECT_EQ(PairFeaturesOf(&m, a, b).label, "front");
  EXPECT_EQ(PairFeaturesOf(&m, b, a).label, "mixed");
}

TEST(RawScorerTest, AveragesTheComparableCosines) {
  RawScorer raw;
  Emb a{"c1", "all", "", {{"all", View({}, {1, 0, 0}, {})}}, {}};
  Emb b{"c2", "all", "", {{"all", View({}, {0.6f, 0.8f, 0}, {})}}, {}};
  EXPECT_DOUBLE_EQ(raw.Prob(a, b), double(0.6f));
  Emb c{"c2", "all", "", {{"all", View({1}, {1, 0}, {})}}, {}};
  EXPECT_EQ(raw.Prob(a, c), 0);
  a.views["all"].deep = {0, 1};
  b.views["all"].deep = {0, -1};
  EXPECT_DOUBLE_EQ(raw.Prob(a, b), (double(0.6f) - 1) / 2);
  Model rm = RawModel();
  EXPECT_DOUBLE_EQ(rm.Prob(a, b), raw.Prob(a, b));
}

Desc TwoViewDesc() {
  Desc d;
  d.views["all"] = Block{{3, 4}, {0, 2}, {1, -1, 1, 1, 1, 1}, 3};
  d.views["back"] = Block{{4, 3}, {2, 0}, {}, 2};
  d.main = "back";
  d.elev = "steep";
  d.gait = {1, 2, 3, 4};
  return d;
}

TEST(EmbedTest, ProjectsOnlyWithALearnedModel) {
  Desc d = TwoViewDesc();
  Emb none = EmbedWith(nullptr, d, "c1");
  EXPECT_TRUE(none.views["all"].deep.empty());
  EXPECT_TRUE(none.views["all"].col.empty());
  EXPECT_EQ(none.views["all"].col_raw, d.views["all"].colour);
  EXPECT_EQ(none.views["back"].n, 2);
  EXPECT_EQ(none.main, "back");
  EXPECT_EQ(none.gait, d.gait);

  Emb raw = RawModel().Embed(d, "c1");
  EXPECT_EQ(raw.views["all"].deep, d.views["all"].deep);
  EXPECT_EQ(raw.views["all"].col, d.views["all"].colour);

  Model m = DayModel();
  m.deep_dim = 2;
  m.cam_deep = {{"c1", {1, 0}}};
  m.all_deep = {0, 2};
  m.deep_proj = {{1, 1}, {1, -1}, {0, 1}};
  Emb e = m.Embed(d, "c1");
  std::vector<float> c = Centre({3, 4}, m.cam_deep["c1"], m.all_deep);
  EXPECT_FLOAT_EQ(c[0], 2 / std::sqrt(20.0f));
  std::vector<float> want = Project(m.deep_proj, c);
  EXPECT_EQ(e.views["all"].deep, want);
  EXPECT_NEAR(want[0] * want[0] + want[1] * want[1] + want[2] * want[2], 1, 1e-6);
  // An unknown camera centres on the overall mean; a mean of another length
  // subtracts nothing.
  std::vector<float> less_all{3, 2};
  Normalize(less_all);
  EXPECT_EQ(Centre({3, 4}, {}, {0, 2}), less_all);
  EXPECT_EQ(Centre({3, 4}, {1}, {1, 2, 3}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_TRUE(e.views["all"].col.empty());  // col_dim 0
}

// Values of many magnitudes and both signs, so that a sum taken in another
// order rounds differently.
std::vector<float> Wild(size_t n, uint32_t& seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = float(int32_t(seed >> 8) - (1 << 23)) * std::ldexp(1.0f, int(seed % 24) - 30);
  }
  return v;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(FastEmbedTest, ProjectsAsProjectToTheBit) {
  struct Case {
    size_t rows, cols, v;
  };
  uint32_t seed = 7;
  for (const Case& c : {Case{1, 5, 5}, Case{3, 7, 7}, Case{4, 768, 768}, Case{17, 768, 768}, Case{64, 768, 768},
                        Case{40, 768, 768}, Case{8, 32, 32}, Case{16, 144, 100}, Case{5, 3, 8}}) {
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < c.rows; ++i) rows.push_back(Wild(c.cols, seed));
    const std::vector<float> v = Wild(c.v, seed);
    const FastEmbed::Blocks b = FastEmbed::BlocksOf(rows);
    ASSERT_EQ(b.rows, c.rows);
    EXPECT_TRUE(SameBits(FastEmbed::Project(b, v), Project(rows, v))) << c.rows << " x " << c.cols << " by " << c.v;
  }
  // Rows of several lengths are left to Project.
  EXPECT_EQ(FastEmbed::BlocksOf({{1, 2}, {3}}).rows, 0u);
  EXPECT_EQ(FastEmbed::BlocksOf({}).rows, 0u);
}

TEST(FastEmbedTest, EmbedsAsTheModelToTheBit) {
  uint32_t seed = 11;
  Model m = DayModel();
  m.deep_dim = 768;
  m.col_dim = 144;
  m.all_deep = Wild(768, seed);
  m.cam_col = {{"c1", Wild(144, seed)}};
  for (int i = 0; i < 64; ++i) m.deep_proj.push_back(Wild(768, seed));
  for (int i = 0; i < 30; ++i) m.col_proj.push_back(Wild(144, seed));
  Desc d;
  d.main = "front";
  for (const char* view : {"all", "front"}) d.views[view] = {Wild(768, seed), Wild(144, seed), {0.5f}, 2};
  const FastEmbed fast(m);
  for (const char* camera : {"c1", "c2"}) {
    const Emb want = m.Embed(d, camera), got = fast.Embed(m, d, camera);
    ASSERT_EQ(got.views.size(), want.views.size());
    for (const auto& [name, view] : want.views) {
      EXPECT_TRUE(SameBits(got.views.at(name).deep, view.deep)) << name;
      EXPECT_TRUE(SameBits(got.views.at(name).col, view.col)) << name;
      EXPECT_EQ(got.views.at(name).col_raw, view.col_raw);
    }
    EXPECT_EQ(got.main, want.main);
  }
  // An earlier embedding of the track lends the projections of the views
  // its new looks did not reach; the rest of each view is made afresh.
  Desc grown = d;
  grown.views["all"].deep = Wild(768, seed);
  grown.views["front"].shape = {0.25f};  // a shape reads more than the sums
  const std::vector<std::string> all = {"all"};
  struct Case {
    const char* camera;
    std::vector<std::string> changed;
    int64_t front_n;  // of the grown descriptor's front view
    bool lent;        // the front view's projections are taken over
  } cases[] = {
      {"c1", all, 2, true},
      {"c2", all, 2, false},              // made on another camera
      {"c1", {"all", "front"}, 2, false}, // reached by a new look
      {"c1", all, 3, false},              // more samples behind it than before
  };
  for (const Case& c : cases) {
    grown.views["front"].n = c.front_n;
    Emb before = fast.Embed(m, d, "c1");
    const std::vector<float> mark = {42.0f};
    before.views["front"].deep = mark;
    const Emb want = m.Embed(grown, c.camera), got = fast.Embed(m, grown, c.camera, &before, c.changed);
    const EmbView &gf = got.views.at("front"), &wf = want.views.at("front");
    EXPECT_TRUE(SameBits(got.views.at("all").deep, want.views.at("all").deep)) << c.camera;
    EXPECT_TRUE(SameBits(gf.col, wf.col)) << c.camera;
    EXPECT_TRUE(c.lent ? gf.deep == mark : SameBits(gf.deep, wf.deep)) << c.camera << " " << c.changed.size();
    EXPECT_EQ(gf.shape, wf.shape);
    EXPECT_EQ(gf.col_raw, wf.col_raw);
    EXPECT_EQ(gf.n, c.front_n);
  }
  // The raw model and a model of other projections embed as they do.
  const Model raw = RawModel();
  EXPECT_EQ(FastEmbed(raw).Embed(raw, d, "c1").views.at("all").deep, raw.Embed(d, "c1").views.at("all").deep);
  Model other = m;
  other.deep_proj[3].pop_back();
  EXPECT_TRUE(SameBits(FastEmbed(other).Embed(other, d, "c1").views.at("all").col,
                       other.Embed(d, "c1").views.at("all").col));
}

// A learned model with every field filled, as training leaves it.
Model FullModel() {
  Model m = DayModel();
  m.trained_ns = 1'766'063'107'123'456'789;
  m.deep_dim = 3;
  m.col_dim = 2;
  m.cam_deep = {{"c1", {0.1f, 0.2f, 0.3f}}, {"c2", {}}};
  m.cam_col = {{"c1", {0.5f, 0.5f}}};
  m.all_deep = {0.1f, 0.1f, 0.1f};
  m.all_col = {0.25f, 0.75f};
  m.deep_proj = {{1, 0, 0}, {0, 1, 0}};
  m.col_proj = {{0.5f, 0.5f}, {0.5f, -0.5f}};
  m.shape_std = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 1};
  m.gait_std = {1, 1, 0.25f, 1};
  m.pair_bias = {{"c1|c2", -0.75}, {"c1|c1", 0.125}};
  m.view_bias = {{"mixed", 0.1}, {"front", -0.3}};
  m.op.ready = true;
  m.op.appearance = 0.93;
  m.op.why = "";
  m.hint.why = "too few queries";
  m.tracks = 40;
  m.labelled = 30;
  m.people = 3;
  m.pairs = 600;
  m.positive = 200;
  return m;
}

TEST(ModelJsonTest, RoundTripsLearnedAndRawModels) {
  for (const Model& m : {FullModel(), RawModel(), DayModel()}) {
    std::string text = WriteModel(m);
    Model back = ReadModel(text);
    EXPECT_EQ(WriteModel(back), text);
    EXPECT_EQ(back.raw, m.raw);
  }
  std::string raw = WriteModel(RawModel());
  EXPECT_NE(raw.find(R"("weights":null)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("deep_proj":null)"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("raw":true)"), std::string::npos) << raw;
  std::string learned = WriteModel(FullModel());
  EXPECT_EQ(learned.find(R"("raw")"), std::string::npos) << learned;
  EXPECT_EQ(learned.find(R"("why")"), learned.rfind(R"("why")")) << "only the hint has a reason";
  Model full = ReadModel(learned);
  EXPECT_EQ(full.deep_proj, FullModel().deep_proj);
  EXPECT_EQ(full.pair_bias, FullModel().pair_bias);
  EXPECT_EQ(*full.weights, *FullModel().weights);
}

TEST(ModelJsonTest, WriterRefusesNonFiniteValues) {
  Model m = FullModel();
  (*m.weights)[3] = std::nan("");
  EXPECT_THROW(WriteModel(m), Error);
  m = FullModel();
  m.col_proj[1][0] = INFINITY;
  EXPECT_THROW(WriteModel(m), Error);
}

TEST(ModelJsonTest, ReaderRefusesBadModels) {
  using Edit = std::function<void(json::Json&)>;
  std::string million = "[" + std::string(1'000'000 * 2 - 1, ',') + "]";
  for (size_t i = 1; i < million.size() - 1; i += 2) million[i] = '0';
  Edit edits[] = {
      [](json::Json& j) { j["version"] = 2; },
      [](json::Json& j) { j["kind"] = "week"; },
      [](json::Json& j) { j["weights"].erase(8); },
      [](json::Json& j) { j["weights"].push_back(1); },
      [](json::Json& j) { j["weights"] = nullptr; },  // a learned model needs them
      [](json::Json& j) { j["feat_mean"].push_back(1); },
      [](json::Json& j) { j["feat_mean"] = json::Json::object(); },
      [](json::Json& j) { j["use"].erase(7); },
      [](json::Json& j) { j["use"][0] = false; },  // not a day pattern
      [](json::Json& j) { j["use"][0] = 1; },
      [](json::Json& j) { j["deep_proj"][1].push_back(0.5); },
      [](json::Json& j) { j["deep_proj"] = nullptr; },  // deep_dim 3 without rows
      [](json::Json& j) { j["col_proj"][0] = {1}; },
      [](json::Json& j) { j["cam_deep"]["c1"].push_back(1); },
      [](json::Json& j) {
        j["all_col"] = {1, 2, 3};
      },
      [](json::Json& j) { j["shape_std"].erase(0); },
      [](json::Json& j) { j["gait_std"] = "1,1,1,1"; },
      [](json::Json& j) { j["pair_bias"]["c1|c2"] = "x"; },
      [](json::Json& j) { j["view_bias"] = json::Json::array(); },
      [](json::Json& j) { j["op"]["appearance"] = "high"; },
      [](json::Json& j) { j["op"]["spare"] = 1; },
      [](json::Json& j) { j["pairs"] = -1; },
      [](json::Json& j) { j["deep_dim"] = 5000; },
      [](json::Json& j) { j["trained"] = "2025-13-01T00:00:00Z"; },
      [](json::Json& j) { j["extra"] = true; },
      [](json::Json& j) { j["kind"] = "body"; },  // day's use pattern and projections
      [](json::Json& j) { j["raw"] = true, j["kind"] = "body"; },
  };
  json::Json good = json::Parse(WriteModel(FullModel()));
  ASSERT_NO_THROW(ModelFromJson(good));
  for (size_t i = 0; i < std::size(edits); ++i) {
    json::Json j = good;
    edits[i](j);
    EXPECT_THROW(ModelFromJson(j), Error) << i << ": " << json::Dump(j).substr(0, 120);
  }
  std::string text = WriteModel(FullModel());
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    return s.replace(s.find(from), from.size(), to);
  };
  EXPECT_THROW(ReadModel(replaced(R"("weights":[0.5,)", R"("weights":[NaN,)")), Error);
  EXPECT_THROW(ReadModel(replaced(R"("weights":[0.5,)", R"("weights":[1e400,)")), Error);
  EXPECT_THROW(ReadModel(replaced(R"("all_deep":[)", R"("all_deep":)" + million + R"(,"x":[)")), Error);
  EXPECT_THROW(ReadModel(replaced(R"("all_deep":[0.1,0.1,0.1])", R"("all_deep":)" + million)), Error);
}

}  // namespace
}  // namespace tavrel::xcam
