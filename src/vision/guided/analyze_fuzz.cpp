// Fuzz entry point: bytes become a sequence of analysed frames whose
// person boxes, scores and tracks the pipeline got wrong in every way (NaN,
// infinite, inverted, huge, off the picture), run through the adapter and
// the engine as the session runs them, with the adapter's invariants
// checked after each frame: counts within the persons, masked pixels within
// the crop, fractions of a picture within 0..1, the lazy JPEG a JPEG, and
// the follower's pick within the list.
//
// Each frame takes 4 bytes (flags: HD, raw float boxes, probe, faces;
// persons; time step) and 10 bytes per person (box, score, track), cut to
// what is left.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vision/guided/analyze.h"
#include "vision/guided/analyze_testing.h"
#include "vision/guided/coverage_testing.h"
#include "vision/guided/faces_testing.h"

using namespace tavrel;
using namespace tavrel::guided;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Fraction(float v) { return v >= 0 && v <= 1; }

img::Rect BoxOf(const uint8_t* b, bool raw) {
  if (raw) {
    float v[2];
    std::memcpy(v, b, sizeof v);
    return {v[0], v[1], v[0] + float(b[4]), v[1] + float(b[5])};
  }
  return {float(b[0]) - 32, float(b[1]) - 16, float(b[0]) - 32 + float(b[4]), float(b[1]) - 16 + float(b[5])};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto finder = std::make_shared<testing::FakeFinder>();
  auto pose = std::make_shared<testing::FakePose>();
  uint8_t faces = 0;
  finder->faces = [&](const img::RGB& head) {
    if (faces % 3 == 2) throw std::runtime_error("finder failed");
    std::vector<Face> out;
    for (int i = 0; i < faces % 3; ++i) out.push_back(testing::FaceAt(head, float(int8_t(faces)), float(faces % 60)));
    return out;
  };
  const Vision v{finder, pose, [](const img::RGB&) { return testing::Unit(0); }};
  const auto sd = testing::Share(testing::Filled(96, 54, {150, 90, 60}));
  const auto hd = testing::Share(testing::SceneNv12(192, 108, {}));
  Coverage c(testing::kT0, {.profile = {testing::Unit(0)}});
  int64_t t = testing::kT0;
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t flags = data[at], n = data[at + 1] % 9;
    t += int8_t(data[at + 2]) * 10;
    faces = data[at + 3];
    at += 4;
    Shot s;
    s.at_ms = t;
    s.sd = sd;
    if (flags & 1) s.hd = hd;
    for (int i = 0; i < n && at + 10 <= size; ++i, at += 10) {
      const uint8_t* b = data + at;
      Person p;
      p.box = BoxOf(b, flags & 2);
      p.score = b[6] == 255 ? NAN : float(b[6]) / 200;
      p.track_id = b[7] % 5;
      if (b[8] & 1) p.person_id = "per_0123456789abcdef";
      s.persons.push_back(p);
    }
    const std::vector<Seen> seen = v.People(s);
    Require(seen.size() <= s.persons.size());
    for (const Seen& e : seen) Require(e.det >= 0 && size_t(e.det) < s.persons.size() && e.score >= 0.5f);
    PickResult pick = c.Pick(seen, t);
    Require(pick.index >= -1 && pick.index < int(seen.size()));
    if (flags & 4) pick.index = int(flags >> 3) % 10 - 1;  // picks outside the list too
    const auto [want_face, want_pose] = c.Need();
    const FrameObs o = v.ObserveFor(seen, s, pick.index, pick.probing || (flags & 8), want_face, want_pose);
    Require(o.at_ms == t && o.seen && o.seen->size() == seen.size());
    Require(o.persons >= 0 && size_t(o.persons) <= s.persons.size());
    if (o.persons > 0) {
      Require(Fraction(o.crop.x0) && Fraction(o.crop.y0) && Fraction(o.crop.x1) && Fraction(o.crop.y1));
      Require(o.crop.x0 < o.crop.x1 && o.crop.y0 < o.crop.y1);
      const double crop_px = double(o.crop.x1 - o.crop.x0) * o.frame_w * double(o.crop.y1 - o.crop.y0) * o.frame_h;
      Require(o.masked >= 0 && double(o.masked) <= crop_px + 1);
      Require(o.lighting == "infrared" || o.lighting == "dim" || o.lighting == "day");
      Require(o.luma >= 0 && o.luma <= 255 && o.clipped >= 0 && o.clipped <= 1);
      Require(bool(o.jpeg));
      if (t % 7 == 0) {
        const Jpeg j = o.jpeg();
        Require(j && j->size() > 2 && (*j)[0] == 0xFF && (*j)[1] == 0xD8);
      }
    }
    c.Observe(o);
  }
  return 0;
}
