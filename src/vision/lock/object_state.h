// The model of one watched object with a detector class: its signatures per
// lighting, its home box, the jitter of its scene, and how far a detection
// lies from home. Owned by that lock's LockState; used only on the camera's
// analysis task.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "vision/lock/lock.h"
#include "vision/lock/signature.h"

namespace tavrel::lock {

// Signatures kept per lighting, and scene-jitter samples kept.
inline constexpr size_t kMaxSignatures = 6;
inline constexpr size_t kMaxEnvSamples = 240;

struct ObjState {
  Rect home;  // set-up coordinates (without the camera offset)
  bool home_set = false;
  bool home_fix = false;       // home refinement finished
  std::vector<Rect> home_box;  // home samples while !home_fix
  // Indexed by night: [0] day, [1] night; at most kMaxSignatures each.
  std::array<std::vector<Signature>, 2> sigs;
  int64_t renewed_ms = 0;
  std::vector<float> env_iou;    // overlaps of steady detections with home
  std::vector<float> env_meter;  // their displacements, in step with env_iou
  std::vector<float> prev_spot;  // last frame's descriptor of the home box
  float identity = 0;            // this frame's
  float iou = 0;
  float meters = 0;
  float frac = 0;
  bool detected = false;
  Rect box;       // the last chosen detection, current coordinates
  Rect rest_box;  // where a moved object came to rest; zero when none
  Duration rest_for{0};

  bool Learned() const { return !sigs[0].empty() || !sigs[1].empty(); }
  // The best match against the signatures of this lighting (not below 0);
  // with none, gradient similarity to the other lighting's; 0 with none.
  float IdentityOf(bool night, const Signature& seen) const;
};

// A new object's model: home = the drawn box.
ObjState NewObjState(const Rect& home);

// The value at index int(q * n) of the sorted values (at most n - 1).
// values must not be empty.
float Quantile(std::span<const float> values, double q);
// The per-coordinate median of boxes; boxes must not be empty.
Rect MedianRect(std::span<const Rect> boxes);

float IouLimit(Sensitivity s);

struct Limits {
  float iou = 0;      // at or above this overlap with home, not displaced
  double meters = 0;  // least metres that count as displaced
};
// The base limits of the sensitivity, relaxed by the scene's jitter once
// 20 samples are known.
Limits LimitsOf(const ObjState& obj, Sensitivity s);

struct Displacement {
  float frac = 0;     // in home diagonals
  double meters = 0;  // 0 for classes without a height
};
// How far seen lies from home: the larger of the bottom centre's and the
// mean corner movement, in pixels of a w x h picture.
Displacement DisplacementOf(std::string_view cls, int64_t w, int64_t h, const Rect& home, const Rect& seen);

// Displaced unless the overlap reaches the IoU limit; then by metres for
// classes with a height, by home diagonals for the others.
bool Displaced(const ObjState& obj, const Lock& def, float iou, float frac, double meters);

// Width and height both within 0.625..1.6 times home's.
bool SizeLike(const Rect& seen, const Rect& home);

}  // namespace tavrel::lock
