// The people stage on a FakeClock: scripted detections, pictures with
// clothes and face patches, the content-driven face analyser and a gallery
// of two people.
#include <gtest/gtest.h>

#include <limits>

#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/people_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using detect::Class;

detect::Object Body(img::Rect box) { return detect::Object{box, 0.9f, Class::kPerson, "person"}; }

// A figure to draw and detect: its box, clothes and face (none from behind).
struct Fig {
  img::Rect box;
  Rgb8 shirt = kRed, trousers = kBlue;
  const Rgb8* skin = nullptr;
};

class PeopleTest : public CameraTest {
 protected:
  void BuildPeople(Config cfg = {}) {
    // Standing figures start at once, without the movement test.
    cfg.report_still_people = true;
    cfg.faces = faces;
    cfg.index = [this] {
      std::lock_guard lock(index_mu);
      return index;
    };
    Build(std::move(cfg));
    Awake();
  }
  // One frame 100 ms on, showing and detecting the figures.
  void Show(const std::vector<Fig>& figs) {
    img::RGB pic = Scene(kW, kH);
    std::vector<detect::Object> objs;
    for (const Fig& f : figs) {
      Person(pic, f.box, f.shirt, f.trousers, f.skin);
      objs.push_back(Body(f.box));
    }
    det->Script(DetectStep{0ms, std::move(objs)});
    clock.Advance(100ms);
    Step(std::move(pic), true);
  }
  void ShowFor(int frames, const std::vector<Fig>& figs) {
    for (int i = 0; i < frames; ++i) Show(figs);
  }
  void SetIndex(std::shared_ptr<const gallery::Index> i) {
    std::lock_guard lock(index_mu);
    index = std::move(i);
  }
  // Frames without anyone until every track has ended.
  void Vanish() { ShowFor(45, {}); }
  std::vector<std::string> People(std::string_view kind) const {
    std::vector<std::string> out;
    for (const Observation& o : Of(kind)) out.push_back(o.identity ? o.identity->person_id : "?");
    return out;
  }

  std::shared_ptr<SkinAnalyzer> faces = std::make_shared<SkinAnalyzer>();
  std::mutex index_mu;
  std::shared_ptr<const gallery::Index> index = TwoPeople();
};

const img::Rect kLeft{20, 10, 60, 88}, kRight{100, 10, 140, 88};

TEST_F(PeopleTest, AFaceNamesThePersonOnceAndSettles) {
  BuildPeople();
  ShowFor(12, {{kLeft, kRed, kBlue, &kSkin1}});
  std::vector<Observation> id = Of(kind::kPersonIdentified);
  ASSERT_EQ(id.size(), 1u);
  ASSERT_TRUE(id[0].identity);
  EXPECT_EQ(id[0].identity->person_id, "p1");
  EXPECT_EQ(id[0].identity->by, "face");
  EXPECT_EQ(id[0].identity->groups, std::vector<std::string>{"family"});
  EXPECT_EQ(id[0].identity->faces, 2);
  EXPECT_TRUE(id[0].frame) << "the first identity observation carries the SD frame";
  EXPECT_TRUE(id[0].face_crop);
  EXPECT_FLOAT_EQ(id[0].face_quality, 0.8f);
  size_t runs = faces->calls().size();
  EXPECT_EQ(runs, 2u) << "one run per 500 ms until two faces named the person";
  ShowFor(10, {{kLeft, kRed, kBlue, &kSkin1}});
  EXPECT_EQ(faces->calls().size(), runs) << "a settled track is not analysed";
  EXPECT_EQ(Of(kind::kPersonIdentified).size(), 1u);
  Vanish();
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].face_stats);
  EXPECT_EQ(ended[0].face_stats->runs, 2);
  EXPECT_EQ(ended[0].face_stats->found, 2);
  EXPECT_EQ(ended[0].face_stats->usable, 2);
  EXPECT_EQ(ended[0].identity->person_id, "p1");
}

}  // namespace
}  // namespace tavrel::vision::pipeline
