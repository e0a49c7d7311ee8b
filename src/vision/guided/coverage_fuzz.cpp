// Fuzz entry point: bytes become a sequence of frames, ticks, picks and
// target changes played into one engine, with its invariants checked after
// each step: counted captures at most Need, kept candidates at most
// 2 x Need, state and hint words from their lists, the status JSON valid.
//
// Each step takes 16 bytes: op, time step (int16 ms, may go back), flags
// (face, pose, touching, not the target, probe, failing JPEG, embedding,
// raw float box), face yaw (int8), eye distance, face reason, body yaw,
// embedding axis or track, track, box (4 bytes; zero: a well placed box),
// luma, keypoint score scale (255: NaN keypoints).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "vision/guided/coverage.h"
#include "vision/guided/coverage_testing.h"

using namespace tavrel;
using namespace tavrel::guided;

namespace {

constexpr std::array<std::string_view, 6> kStates = {"collecting",    "paused", "waiting",
                                                     "choose_person", "done",   "time_up"};
constexpr std::array<const char*, 7> kReasons = {"",           "too_dark",    "too_small", "extreme_pose",
                                                 "too_blurry", "overexposed", "smudged"};

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckStatus(const Coverage& c, const CoverageStatus& s) {
  Require(std::find(kStates.begin(), kStates.end(), s.state) != kStates.end());
  Require(s.reason.empty() || HintWord(s.reason) == s.reason);
  for (const BucketStatus& b : s.buckets) Require(b.count >= 0 && b.count <= b.need);
  for (size_t i = 0; i < kSteps.size(); ++i) Require(c.Kept(i) <= size_t(2 * kSteps[i].need));
  Require(s.progress >= 0 && s.progress <= 1);
  const std::string text = json::Dump(StatusJson(s));
  json::Parse(text);  // throws (and so fails) on invalid JSON
}

img::Rect BoxOf(const uint8_t* b, bool raw) {
  if (raw) {
    float v;
    std::memcpy(&v, b, sizeof v);
    return {v, v, v, v};
  }
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return {0.3f, 0.05f, 0.7f, 0.95f};
  return {b[0] / 255.0f * 0.5f, b[1] / 255.0f * 0.3f - 0.02f, 0.5f + b[2] / 255.0f * 0.5f,
          0.7f + b[3] / 255.0f * 0.32f};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Coverage c(testing::kT0, testing::Followed());
  int64_t t = testing::kT0;
  std::vector<Seen> seen;
  for (size_t at = 0; at + 16 <= size; at += 16) {
    const uint8_t* b = data + at;
    int16_t dt;
    std::memcpy(&dt, b + 1, sizeof dt);
    t += dt;
    const uint8_t flags = b[3];
    switch (b[0] % 4) {
      case 0: {
        std::optional<FaceObs> face;
        if (flags & 1) {
          face = testing::Face(float(int8_t(b[4])), float(b[5]),
                               (flags & 64) ? std::optional(testing::Unit(b[8])) : std::nullopt, kReasons[b[6] % 7]);
        }
        std::optional<Keypoints> pose;
        if (flags & 2) {
          pose = testing::Body(b[7] * 360.0 / 256 - 180);
          for (auto& k : *pose) k.score = b[15] == 255 ? NAN : k.score * (b[15] / 255.0f * 1.2f);
        }
        FrameObs o = testing::Person(t, face, pose);
        o.track_id = b[9] % 4;
        o.box = BoxOf(b + 10, flags & 128);
        o.luma = b[14];
        o.touching = flags & 4;
        o.target = !(flags & 8);
        o.probe = flags & 16;
        if (flags & 32) o.jpeg = [] { return Jpeg(); };
        if (!seen.empty()) o.seen = seen;
        CheckStatus(c, c.Observe(o));
        break;
      }
      case 1: CheckStatus(c, c.Tick(t)); break;
      case 2:
        c.SetTarget(b[8] % 4, t);
        CheckStatus(c, c.Status(t));
        break;
      case 3: {
        seen.clear();
        for (int i = 0; i < b[8] % 6; ++i) {
          Seen p;
          p.det = i;
          p.track_id = uint64_t((b[9] + i) % 4);
          p.box = BoxOf(b + 10, flags & 128);
          p.box.x0 += 0.05f * float(i);
          p.score = 0.9f;
          if (flags & 1) p.person_id = "per_0123456789abcdef";
          seen.push_back(p);
        }
        const PickResult r = c.Pick(seen, t);
        Require(r.index >= -1 && r.index < int(seen.size()));
        break;
      }
    }
  }
  for (const Capture& k : c.Captures()) Require(StepOf(k.bucket) != nullptr);
  return 0;
}
