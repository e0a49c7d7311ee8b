#include "vision/guided/coverage.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/guided/coverage_testing.h"

namespace tavrel::guided {
namespace {

using namespace testing;

TEST(Explore, Orientation) {
  for (double y : {0.0, 30.0, 90.0, -90.0, 180.0}) {
    Keypoints k = Body(y);
    auto o = vision::pose::BodyOrientationFace(&k, vision::pose::FaceHint::kUnknown, {});
    auto o2 = vision::pose::BodyOrientationFace(&k, vision::pose::FaceHint::kMissed, {});
    printf("yaw %g valid %d oyaw %g facing %s side %d seen %d hidden %d sr %g tt %g lean %g | missed: hidden %d\n", y,
           o.valid, o.yaw, o.facing.c_str(), o.side, o.face_seen, o.face_hidden, o.shoulder_ratio, o.torso_thigh,
           o.elevation, o2.face_hidden);
  }
  Coverage c(kT0, Followed());
  int64_t t = kT0;
  auto step = [&](const FrameObs& o) {
    const auto& s = c.Observe(o);
    printf("%lld %s\n", (long long)(o.at_ms - kT0), json::Dump(StatusJson(s)).c_str());
  };
  for (int i = 0; i < 5; ++i) step(Person(t += 500, Face(0), Body(0)));
  for (int i = 0; i < 3; ++i) step(Person(t += 500, std::nullopt, Body(90)));
  for (int i = 0; i < 3; ++i) step(Person(t += 500, std::nullopt, Body(180)));
  for (int i = 0; i < 3; ++i) step(Person(t += 500, Face(30), Body(0)));
  for (int i = 0; i < 3; ++i) step(Person(t += 500, Face(-30), Body(0)));
  for (auto& k : c.Captures()) printf("%s %s %g\n", std::string(k.bucket).c_str(), std::string(k.label).c_str(), k.score);
}

}  // namespace
}  // namespace tavrel::guided
