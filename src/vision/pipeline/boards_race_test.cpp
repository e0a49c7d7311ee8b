// Eight cameras whose people are named by face at the same time share the
// visit and face boards: nothing may race (run under ThreadSanitizer, see
// testdata/tsan.cmake) and every camera names its person.
#include <gtest/gtest.h>

#include "vision/pipeline/people_testing.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/pipeline_testing.h"

namespace tavrel::vision::pipeline {
namespace {

// One person at the same place in every frame of every camera.
class OnePerson : public Detector {
 public:
  std::vector<detect::Object> Detect(const runtime::Context&, const img::RGB&) override {
    return {detect::Object{{20, 10, 60, 88}, 0.9f, detect::Class::kPerson, "person"}};
  }
  std::array<runtime::Stats, 4> Stats() const override { return {}; }
};

TEST(BoardsRace, EightCamerasNameTheirPeopleAtOnce) {
  base::FakeClock clock{1'700'000'000'000};
  SourcePool pool;
  Config cfg;
  cfg.clock = &clock;
  cfg.detector = std::make_shared<OnePerson>();
  cfg.report_still_people = true;  // the people stand: no movement test
  cfg.faces = std::make_shared<SkinAnalyzer>();
  cfg.max_face_runs = -1;
  std::shared_ptr<const gallery::Index> index = TwoPeople();
  cfg.index = [index] { return index; };
  cfg.camera_link = [](const std::string&, const std::string&) {
    return std::tuple{Nanos(0), Nanos(std::chrono::seconds(30)), true};
  };
  cfg.decoders = pool.Factory();
  auto p = Pipeline::New(cfg);
  auto rec = std::make_shared<Recording>();
  p->SetObserver(rec);
  constexpr int kCameras = 8;
  for (int i = 0; i < kCameras; ++i)
    p->AddCamera({.id = "cam" + std::to_string(i), .codec = "H264", .always_awake = true});
  p->Start({});
  std::vector<std::shared_ptr<ScriptedSource>> sources = pool.all();
  for (auto& s : sources) ASSERT_TRUE(s->WaitForWaits(1));
  uint32_t ts = 0;
  for (int round = 0; round < 60; ++round) {
    clock.Advance(std::chrono::milliseconds(100));
    ts += 9000;
    std::vector<int> waits;
    for (int i = 0; i < kCameras; ++i) {
      img::RGB pic = Scene(160, 90);
      // Half the cameras see person 1, the rest person 2, who turn their
      // backs for a second from round 30 on.
      bool back = round >= 30 && round < 40;
      Person(pic, {20, 10, 60, 88}, kRed, kBlue, back ? nullptr : i % 2 ? &kSkin1 : &kSkin2);
      waits.push_back(sources[i]->waits());
      sources[i]->Feed(FrameOf(std::move(pic), clock.NowMs(), ts, true));
    }
    for (int i = 0; i < kCameras; ++i) ASSERT_TRUE(sources[i]->WaitForWaits(waits[i] + 1));
  }
  p->Close();
  std::set<std::string> named;
  for (const Observation& o : rec->All())
    if (o.kind == kind::kPersonIdentified) named.insert(o.camera);
  EXPECT_EQ(named.size(), size_t(kCameras));
}

}  // namespace
}  // namespace tavrel::vision::pipeline
