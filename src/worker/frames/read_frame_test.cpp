#include "worker/frames/read_frame.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "store/test_fixture.h"
#include "vision/pose/pose_testing.h"
#include "worker/frames/person_frame_testing.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

class ReadFrameTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    views_ = std::make_unique<ViewService>(ViewServiceOptions{.store = store_.get(), .clock = &clock_, .gallery = {}});
  }
  PersonRead Read(const std::string& did, bool face, const img::Rect& box) {
    PersonTrack t;
    t.did = did;
    if (face) t.face = FaceItem{};
    const PoseEstimate pose = [](const img::RGB&, const img::Rect& b) { return testing::Figure(b, 0); };
    return ReadFrame(*views_, pose, t, pic_, {}, 1000, box, false);
  }
  std::vector<std::string> Learned() {
    std::vector<std::string> out;
    for (const auto& c : views_->Status()) out.push_back(c["did"].get<std::string>());
    return out;
  }

  base::FakeClock clock_;
  std::unique_ptr<ViewService> views_;
  const img::RGB pic_ = vision::pose::testing::Uniform(1280, 720, 128, 128, 128);
};

TEST_F(ReadFrameTest, TheTracksCameraAndFaceReachTheReadAndTheViewPriors) {
  // A reading with a reason is observed but not learned from.
  const auto small = Read("cam_small", true, {400, 200, 500, 327});
  ASSERT_TRUE(small.cand);
  EXPECT_EQ(small.cand->m.reason, "too_small");
  EXPECT_TRUE(Learned().empty());
  // A clean one teaches its camera.
  const auto seen = Read("cam1", true, {400, 200, 500, 500});
  ASSERT_TRUE(seen.cand);
  EXPECT_TRUE(seen.cand->clean) << seen.cand->m.reason;
  EXPECT_EQ(seen.cand->m.facing, "front");
  EXPECT_EQ(Learned(), std::vector<std::string>{"cam1"});
  // Without a face item a tall person's face counts as hidden.
  const auto hidden = Read("cam1", false, {400, 200, 500, 500});
  ASSERT_TRUE(hidden.cand);
  EXPECT_EQ(hidden.cand->m.facing, "back");
}

}  // namespace
}  // namespace tavrel::worker
