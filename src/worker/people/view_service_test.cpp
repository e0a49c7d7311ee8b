#include "worker/people/view_service.h"

#include <gtest/gtest.h>

#include <array>

#include "base/json.h"
#include "store/test_fixture.h"
#include "store/training.h"
#include "testkit/log_capture.h"
#include "vision/gallery/store.h"
#include "vision/view/prior_json.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;

view::Estimate Reading(float deg, bool legs = true, bool upright = true) {
  return {
      .valid = true, .deg = deg, .sd = 4, .conf = 1, .legs = legs, .upright = upright, .why = "", .shoulder_torso = 0};
}

class ViewServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    views_ = Make();
  }
  std::unique_ptr<ViewService> Make() {
    return std::make_unique<ViewService>(
        ViewServiceOptions{.store = store_.get(), .clock = &clock_, .gallery = [this] { return gallery_; }});
  }
  // Learns n readings of deg at (x, y).
  void Learn(const std::string& did, float deg, int n, float x = 0.5f, float y = 0.5f) {
    for (int i = 0; i < n; ++i) views_->Observe(did, Reading(deg), true, x, y);
  }
  std::map<std::string, int64_t> StoredTimes() {
    return store_->Run([](store::Db& db) {
      std::map<std::string, int64_t> out;
      store::Stmt q = db.Query("SELECT did, updated_ms FROM view_priors");
      while (q.Step()) out[q.Text(0)] = q.Int(1);
      return out;
    });
  }
  gallery::Store& Gallery() {
    if (!gallery_) {
      const std::array<uint8_t, 32> key{};
      gallery_ = gallery::Store::Open(root_ / "gallery", key, {.clock = &clock_});
    }
    return *gallery_;
  }

  base::FakeClock clock_;
  std::shared_ptr<gallery::Store> gallery_;
  std::unique_ptr<ViewService> views_;
};

TEST_F(ViewServiceTest, ClassesAReadingAtTheBoundaries) {
  const struct {
    float deg;
    std::string view;
  } cases[] = {{29.9f, "level"}, {30, "high"}, {54.9f, "high"}, {55, "steep"}};
  for (const auto& c : cases) {
    const ViewReading r = views_->Observe("cam_" + c.view, Reading(c.deg), false, 0.5f, 0.5f);
    EXPECT_EQ(r.view, c.view) << c.deg;
    EXPECT_FLOAT_EQ(r.elev, c.deg);
    EXPECT_EQ(r.scene, 0);
  }
}

TEST_F(ViewServiceTest, AnInvalidReadingMakesAnEmptyPriorThatIsNotStored) {
  const ViewReading r = views_->Observe("cam1", view::Estimate{}, true, 0.5f, 0.5f);
  EXPECT_EQ(r.view, "");
  EXPECT_EQ(r.elev, 0);
  EXPECT_EQ(r.scene, 0);
  clock_.Advance(milliseconds(61'000));
  views_->Flush();
  EXPECT_TRUE(store::ViewPriors(*store_).empty());
  EXPECT_EQ(views_->Status(), json::Json::array());
}

TEST_F(ViewServiceTest, LearnsOnlyValidUprightReadingsWithLegsWhenAsked) {
  const struct {
    view::Estimate e;
    bool learn;
  } ignored[] = {
      {Reading(20, false), true},        // no legs
      {Reading(20, true, false), true},  // not upright
      {Reading(20), false},              // not asked to learn
  };
  for (const auto& c : ignored) views_->Observe("cam1", c.e, c.learn, 0.5f, 0.5f);
  views_->Flush();
  EXPECT_TRUE(store::ViewPriors(*store_).empty());
  EXPECT_EQ(views_->Status(), json::Json::array());

  Learn("cam1", 20, 1);
  views_->Flush();
  EXPECT_EQ(store::ViewPriors(*store_).count("cam1"), 1u);
}

TEST_F(ViewServiceTest, GivesTheClassOfThePriorBeforeTheReadingAndTheScene) {
  Learn("cam1", 60, 5);  // a steep cell: the scene there is steep
  const ViewReading r = views_->Observe("cam1", Reading(10), true, 0.5f, 0.5f);
  EXPECT_GT(r.scene, 55);
  // Refined between the reading and the scene, from the prior before it.
  EXPECT_GT(r.elev, 10);
  EXPECT_LT(r.elev, r.scene);
  // The first readings of an empty cell find no scene.
  EXPECT_EQ(views_->Observe("cam2", Reading(60), true, 0.5f, 0.5f).scene, 0);
}

TEST_F(ViewServiceTest, FlushesTheFirstLearningReadingAMinuteAfterTheLastFlush) {
  const int64_t start = clock_.NowMs();
  Learn("cam1", 20, 1);
  clock_.Advance(milliseconds(30'000));
  Learn("cam1", 20, 1);
  EXPECT_TRUE(StoredTimes().empty());
  clock_.Advance(milliseconds(31'000));
  Learn("cam1", 20, 1);
  EXPECT_EQ(StoredTimes(), (std::map<std::string, int64_t>{{"cam1", start + 61'000}}));
  // The stored prior holds all three readings.
  const view::Prior stored = view::ReadPrior(store::ViewPriors(*store_).at("cam1"));
  EXPECT_NEAR(stored.cells[view::CellOf(0.5, 0.5)].n, 3, 1e-3);  // faded a little over the minute
  // A reading 59 s after that flush stores nothing more.
  clock_.Advance(milliseconds(59'000));
  Learn("cam1", 20, 1);
  EXPECT_EQ(StoredTimes().at("cam1"), start + 61'000);
}

TEST_F(ViewServiceTest, FlushesAtOnceAfterTheClockStepsBack) {
  const int64_t start = clock_.NowMs();
  clock_.Set(start - 1'000);
  Learn("cam1", 20, 1);
  EXPECT_EQ(StoredTimes(), (std::map<std::string, int64_t>{{"cam1", start - 1'000}}));
}

TEST_F(ViewServiceTest, ReadsStoredPriorsAndSkipsOnesThatDoNotDecode) {
  Learn("cam1", 20, 4);
  views_->Flush();
  store::PutViewPrior(*store_, "cam2", R"({"cells":[]})", 1);
  store::PutViewPrior(*store_, "cam3", "not json", 1);
  testkit::LogCapture logs;
  views_ = Make();
  const json::Json status = views_->Status();
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_EQ(status[0]["did"], "cam1");
  EXPECT_EQ(status[0]["frames"], 4);
  EXPECT_EQ(logs.With({"camera view not read", "cam2"}).size(), 1u);
  EXPECT_EQ(logs.With({"camera view not read", "cam3"}).size(), 1u);
  // The skipped camera starts afresh and its row is overwritten.
  Learn("cam2", 20, 1);
  views_->Flush();
  EXPECT_NO_THROW(view::ReadPrior(store::ViewPriors(*store_).at("cam2")));
}

TEST_F(ViewServiceTest, AStoreFailureIsLoggedAndTheReadingStillAnswers) {
  Learn("cam1", 20, 1);
  store_->Run([](store::Db& db) { db.Run("DROP TABLE view_priors"); });
  testkit::LogCapture logs;
  clock_.Advance(milliseconds(60'000));
  const ViewReading r = views_->Observe("cam1", Reading(20), true, 0.5f, 0.5f);
  EXPECT_EQ(r.view, "level");
  EXPECT_EQ(logs.With({"camera view not stored", "cam1"}).size(), 1u);
}

TEST_F(ViewServiceTest, LabelFillsOnlySamplesWithoutAViewThatHaveAPositionOrAReading) {
  std::vector<xcam::Sample> in(4);
  in[0].view = "steep";
  in[0].read = Reading(10);
  in[0].px = 0.5f;  // has a view: untouched
  // in[1]: position (0, 0) and no reading: untouched
  in[2].read = Reading(40);  // a reading at (0, 0)
  in[3].px = 0.2f;           // a position without a reading
  in[3].py = 0.7f;
  const auto out = views_->Label("cam1", in, false);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].view, "steep");
  EXPECT_EQ(out[0].elev, 0);
  EXPECT_EQ(out[1].view, "");
  EXPECT_EQ(out[2].view, "high");
  EXPECT_FLOAT_EQ(out[2].elev, 40);
  EXPECT_EQ(out[3].view, "");  // nothing to refine yet
  EXPECT_TRUE(views_->Label("cam1", {}, true).empty());
}

gallery::GuidedLabel Guided(const std::string& view) {
  return {.session = "tag_1", .step = 1, .label = "front", .view = view};
}

TEST_F(ViewServiceTest, TheHouseholdMixAndWhatAPersonMisses) {
  Learn("cam1", 15, 27);  // level
  Learn("cam2", 65, 3);   // steep
  const auto seen = views_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_DOUBLE_EQ(seen.at("level"), 0.9);
  EXPECT_DOUBLE_EQ(seen.at("steep"), 0.1);

  std::vector<gallery::Sample> samples(7);
  for (auto& s : samples) s.type = "body";
  samples[0].guided = Guided("level");
  samples[1].guided = Guided("level");
  samples[1].type = "skeleton";
  samples[2].guided = Guided("top");  // no class: unknown
  // samples[3]: no label: unknown
  samples[4].guided = Guided("steep");
  samples[4].status = "rejected";  // not counted
  samples[5].guided = Guided("steep");
  samples[5].type = "face";  // not counted
  samples[6].guided = Guided("unknown");
  const PersonViewCounts pv = views_->PersonViews(samples);
  EXPECT_EQ(pv.counts, (std::map<std::string, int64_t>{{"level", 2}, {"high", 0}, {"steep", 0}, {"unknown", 3}}));
  EXPECT_EQ(pv.missing, std::vector<std::string>{"steep"});

  const json::Json status = views_->ViewsStatus();
  EXPECT_EQ(status["home"], json::Parse(R"({"level":0.9,"steep":0.1})"));
  EXPECT_EQ(status["cameras"][0]["views"], json::Parse(R"({"level":1.0})"));
}

TEST_F(ViewServiceTest, StatusListsCamerasInIdOrderAndLeavesOutDecayedOnes) {
  Learn("cam_b", 15, 2);
  Learn("cam_a", 40, 3, 0.1f, 0.1f);
  Learn("cam_a", 70, 1, 0.9f, 0.9f);
  EXPECT_EQ(views_->Status(), json::Parse(R"([
    {"did":"cam_a","frames":4.0,"views":{"high":0.75}},
    {"did":"cam_b","frames":2.0,"views":{}}])"));
  clock_.Advance(milliseconds(int64_t(1) << 45));  // about a thousand years: every weight fades to 0
  EXPECT_EQ(views_->Status(), json::Json::array());
  EXPECT_TRUE(views_->Seen().empty());
}

TEST_F(ViewServiceTest, WithViewsAddsTheCountsAndKeepsOtherCoverageMembers) {
  Learn("cam1", 15, 3);
  const std::string ann = Gallery().CreatePerson("Ann", true).id;
  Gallery().AddSample(ann, "body", std::vector<uint8_t>{1, 2, 3}, "tag", "user", Guided("level"));
  const json::Json views = json::Parse(R"({"level":1,"high":0,"steep":0,"unknown":0})");
  const struct {
    std::string person, want;
  } cases[] = {
      {R"({"id":"x","coverage":{"face":3}})",
       R"({"id":"x","views":V,"missing_views":[],"coverage":{"face":3,"views":V,"missing_views":[]}})"},
      {R"({"id":"x","coverage":null})",
       R"({"id":"x","views":V,"missing_views":[],"coverage":{"views":V,"missing_views":[]}})"},
      {R"({"id":"x"})", R"({"id":"x","views":V,"missing_views":[],"coverage":{"views":V,"missing_views":[]}})"},
      {R"({"id":"x","coverage":7})", R"({"id":"x","views":V,"missing_views":[],"coverage":7})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    for (size_t at; (at = want.find('V')) != std::string::npos;) want.replace(at, 1, views.dump());
    EXPECT_EQ(views_->WithViews(ann, json::Parse(c.person)), json::Parse(want)) << c.person;
  }
  // A person the gallery does not know, or no gallery: unchanged.
  const json::Json person = json::Parse(R"({"id":"y"})");
  EXPECT_EQ(views_->WithViews("per_0000000000000000", person), person);
  gallery_.reset();
  EXPECT_EQ(views_->WithViews(ann, person), person);
}

}  // namespace
}  // namespace tavrel::worker
