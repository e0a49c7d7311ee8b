// A camera's look sampling on a FakeClock with scripted detections and a
// recording describer: what is described, on which picture, how often, and
// what the track's observations carry.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/coco.h"
#include "vision/look/errors.h"
#include "vision/pipeline/camera_fixture.h"
#include "vision/pipeline/hd_feed_testing.h"
#include "vision/pipeline/look_describer.h"
#include "vision/pipeline/people_testing.h"

namespace tavrel::vision::pipeline {
namespace {

using enum base::CocoKeypoint;

// Records every call; full samples succeed unless `fail` is set, and every
// call returns a walker's keypoints whose ankles swap sides each call.
class RecordingLook : public LookDescriber {
 public:
  struct Call {
    bool full;
    int64_t at_ns;
    int64_t w, h;  // of the picture described
    img::Rect box;
  };

  look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const override {
    look::Look l;
    l.sample.at_ns = at_ns;
    l.sample.box_h = box.H();
    l.sample.deep = {1, 0};
    l.keypoints = Stride(Add({true, at_ns, pic.w(), pic.h(), box}));
    if (fail) l.error = &look::kErrTooSmall;
    return l;
  }
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const override {
    return Stride(Add({false, 0, pic.w(), pic.h(), box}));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int64_t> Full() const {
    std::vector<int64_t> out;
    for (const Call& c : Calls())
      if (c.full) out.push_back(c.at_ns);
    return out;
  }

  std::atomic<bool> fail{false};

 private:
  size_t Add(Call c) const {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    return calls_.size();
  }
  static std::vector<xcam::KP> Stride(size_t n) {
    std::vector<xcam::KP> kp(17, xcam::KP{0.5f, 0.7f, 0.9f});
    kp[kLeftShoulder] = {0.5f, 0.2f, 0.9f};
    kp[kLeftHip] = {0.5f, 0.5f, 0.9f};
    const float swing = n % 2 == 0 ? 0.2f : -0.2f;
    kp[kLeftAnkle] = {0.5f + swing, 0.95f, 0.9f};
    kp[kRightAnkle] = {0.5f - swing, 0.95f, 0.9f};
    return kp;
  }

  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

detect::Object PersonAt(img::Rect box) { return detect::Object{box, 0.8f, detect::Class::kPerson, "person"}; }
img::Rect Moved(img::Rect b, float dx) { return {b.x0 + dx, b.y0, b.x1 + dx, b.y1}; }
constexpr img::Rect kBox{40, 20, 60, 80};

class CameraLookTest : public CameraTest {
 protected:
  void BuildLook(Config cfg = {}, CameraConfig cc = {}, bool with_switch = true) {
    // Tracks start on their second frame, without the movement test.
    cfg.report_still_people = true;
    cfg.look = describer;
    if (with_switch) cfg.look_on = [this] { return on.load(); };
    Build(std::move(cfg), std::move(cc));
    Awake();
  }
  // The person walks for n frames of 100 ms, from the start of its track.
  void Walk(int n) {
    for (int i = 0; i < n; ++i) Detect({PersonAt(Moved(kBox, float(walked++ % 40)))});
  }
  void Vanish() {
    for (int i = 0; i < 45; ++i) Detect({});
  }
  // Every look the track's observations carried, in order.
  std::vector<int64_t> Carried() const {
    std::vector<int64_t> out;
    for (const Observation& o : rec->All())
      for (const xcam::Sample& s : o.looks) out.push_back(s.at_ns);
    return out;
  }

  std::shared_ptr<RecordingLook> describer = std::make_shared<RecordingLook>();
  std::atomic<bool> on{true};
  int walked = 0;
};

TEST_F(CameraLookTest, EverySampleRidesOnTheTracksUpdatesOnceByItsEnd) {
  BuildLook();
  Walk(2);  // confirmed and started on the second frame
  ASSERT_EQ(Of(kind::kTrackStarted).size(), 1u);
  const int64_t started = Of(kind::kTrackStarted)[0].time_ns;
  Walk(49);
  Vanish();

  const std::vector<int64_t> full = describer->Full();
  ASSERT_EQ(full.size(), 5u) << "a full sample a second over 4.9 s";
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i] - started, int64_t(i) * 1'000'000'000);
  EXPECT_EQ(Carried(), full) << "each sample handed on once, in order";

  std::vector<Observation> up = Of(kind::kTrackUpdated);
  ASSERT_EQ(up.size(), 4u);
  // The update of a second takes the sample of the second before: its own
  // frame's is made after it.
  for (size_t i = 0; i < up.size(); ++i) {
    ASSERT_EQ(up[i].looks.size(), 1u) << i;
    EXPECT_EQ(up[i].looks[0].at_ns, full[i]);
  }
  const xcam::Sample& s = up[0].looks[0];
  EXPECT_FLOAT_EQ(s.px, (41.0f + 61.0f) / 2 / float(kW)) << "the SD box centre, normalised";
  EXPECT_FLOAT_EQ(s.py, 50.0f / float(kH));
  EXPECT_FLOAT_EQ(s.box_h, 60);
  EXPECT_TRUE(up[0].gait.empty()) << "four pose frames by then";
  EXPECT_EQ(up[1].gait.size(), xcam::kGaitSize) << "the walker's gait from more than 5 pose frames";

  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(ended[0].looks.size(), 1u);
  EXPECT_EQ(ended[0].looks[0].at_ns, full.back());
  EXPECT_EQ(ended[0].gait.size(), xcam::kGaitSize);

  // Pose frames about every 200 ms between full samples; every call timed.
  const size_t calls = describer->Calls().size();
  EXPECT_GE(calls, 20u);
  EXPECT_LE(calls, 26u);
  EXPECT_EQ(Stage("look").calls, calls);
  for (const RecordingLook::Call& c : describer->Calls()) {
    EXPECT_EQ(c.w, kW) << "no HD: the SD frame";
    EXPECT_FLOAT_EQ(c.box.H(), 60);
  }
}

struct Gate {
  const char* name;
  int degrade;
  bool on;
  bool with_switch;
};

class LookGateTest : public CameraLookTest, public ::testing::WithParamInterface<Gate> {};

TEST_P(LookGateTest, NothingIsDescribed) {
  const Gate& g = GetParam();
  on = g.on;
  BuildLook({}, {}, g.with_switch);
  p->ForceDegrade(g.degrade);
  Walk(30);
  Vanish();
  EXPECT_TRUE(describer->Calls().empty());
  EXPECT_TRUE(Carried().empty());
  ASSERT_EQ(Of(kind::kTrackEnded).size(), 1u) << "the person was tracked";
}

INSTANTIATE_TEST_SUITE_P(OffOrDegraded, LookGateTest,
                         ::testing::Values(Gate{"SwitchedOff", 0, false, true}, Gate{"NoSwitch", 0, true, false},
                                           Gate{"Degrade1", 1, true, true}, Gate{"Degrade2", 2, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CameraLookTest, AFailedDescriptionWaitsItsSpacingAndGivesNoSample) {
  describer->fail = true;
  BuildLook();
  Walk(32);  // 3 s from the start
  EXPECT_EQ(describer->Full().size(), 4u) << "at 0, 1, 2 and 3 s, not on every frame";
  EXPECT_GT(describer->Calls().size(), 4u) << "pose frames still";
  Vanish();
  EXPECT_TRUE(Carried().empty());
  std::vector<Observation> ended = Of(kind::kTrackEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].gait.size(), xcam::kGaitSize) << "the end's own gait over the pose frames";
}

TEST_F(CameraLookTest, TheSharedBucketBoundsDescriptionsOfManyPeople) {
  Config cfg;
  cfg.max_look_runs = 1;  // burst 2
  BuildLook(cfg);
  for (int i = 0; i < 51; ++i) {
    std::vector<detect::Object> people;
    for (int k = 0; k < 4; ++k) people.push_back(PersonAt({float(5 + 38 * k), 20, float(25 + 38 * k), 80}));
    Detect(people);
  }
  // 5 s at one token a second after a burst of 2.
  EXPECT_LE(describer->Calls().size(), 2u + 5u);
  EXPECT_GE(describer->Calls().size(), 5u);
}

TEST_F(CameraLookTest, ASettledTrackGetsNoPoseFramesButKeepsItsFullSamples) {
  Config cfg;
  cfg.faces = std::make_shared<SkinAnalyzer>();
  auto people = TwoPeople();
  cfg.index = [people] { return people; };
  BuildLook(cfg);
  const img::Rect box{20, 10, 60, 88};  // wide enough for a readable face
  auto show = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      img::RGB pic = Scene(kW, kH);
      Person(pic, box, kRed, kBlue, &kSkin1);
      det->Script(DetectStep{0ms, {PersonAt(box)}});
      clock.Advance(100ms);
      Step(std::move(pic), true);
    }
  };
  show(12);
  ASSERT_EQ(Of(kind::kPersonIdentified).size(), 1u) << "named by its face: settled";
  const size_t before = describer->Calls().size();
  ASSERT_GT(before, describer->Full().size()) << "pose frames while unsettled";
  show(30);
  const std::vector<RecordingLook::Call> calls = describer->Calls();
  ASSERT_EQ(calls.size(), before + 3) << "a full sample a second, nothing between";
  for (size_t i = before; i < calls.size(); ++i) EXPECT_TRUE(calls[i].full);
}

class HDLookTest : public CameraLookTest {
 protected:
  // HD decoders are fakes; HD pictures match SD frames within 50 ms.
  void BuildHD() {
    Config cfg;
    cfg.decoders = [this](decode::Config c) -> std::shared_ptr<FrameSource> {
      if (c.pix_fmt == "nv12") return hds.factory()(std::move(c));
      return src;
    };
    CameraConfig cc;
    cc.hd_demand = [](bool) {};
    cc.hd_max_skew = 50ms;
    BuildLook(cfg, cc);
  }
  hdtest::FakeHDs hds;
};

TEST_F(HDLookTest, DescribesOnTheHDCropWhenAnHDPictureIsNearAndOnSDWithout) {
  BuildHD();
  cam->PushHD("H264", hdtest::Key("H264", 320, 180), 0, true);
  Detect({PersonAt(kBox)});
  Detect({PersonAt(kBox)});  // started: a young track wants HD
  std::shared_ptr<hdtest::FakeHD> hd = hds.last();
  ASSERT_TRUE(hd);
  ASSERT_TRUE(hd->Deliver(1, clock.NowMs() + 200));  // received with the second SD frame from now
  Detect({PersonAt(kBox)});
  Detect({PersonAt(kBox)});
  std::vector<RecordingLook::Call> calls = describer->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].w, kW) << "the start frame had no HD picture";
  // The box grown by 15 % a side is (37, 11)-(63, 89) in SD, (74, 22)-(126,
  // 178) in HD; the person's own box comes out at (6, 18)-(46, 138) in it.
  const RecordingLook::Call& c = calls[1];
  EXPECT_FALSE(c.full) << "a pose frame 200 ms later";
  EXPECT_EQ(c.w, 52);
  EXPECT_EQ(c.h, 156);
  EXPECT_EQ(c.box, (img::Rect{6, 18, 46, 138}));

  Detect({PersonAt(kBox)});
  Detect({PersonAt(kBox)});  // the next pose frame: the HD picture is 200 ms old, SD again
  calls = describer->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].w, kW);
  EXPECT_EQ(calls[2].box, kBox);
}

TEST_F(HDLookTest, ABoxAtThePicturesEdgeIsCroppedWithinTheHDPicture) {
  BuildHD();
  const img::Rect edge{140, 20, 160, 80};
  cam->PushHD("H264", hdtest::Key("H264", 320, 180), 0, true);
  Detect({PersonAt(edge)});
  Detect({PersonAt(edge)});
  std::shared_ptr<hdtest::FakeHD> hd = hds.last();
  ASSERT_TRUE(hd);
  ASSERT_TRUE(hd->Deliver(1, clock.NowMs() + 200));
  Detect({PersonAt(edge)});
  Detect({PersonAt(edge)});
  std::vector<RecordingLook::Call> calls = describer->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Grown to (137, 11)-(163, 89), clamped at 160: (274, 22)-(320, 178) in HD.
  EXPECT_EQ(calls[1].w, 46);
  EXPECT_EQ(calls[1].h, 156);
  EXPECT_EQ(calls[1].box, (img::Rect{6, 18, 46, 138}));
}

}  // namespace
}  // namespace tavrel::vision::pipeline
