// What one analysed frame gives every lock step: time, step, picture and
// its measures, the camera offset, detections and tracks. Borrowed views,
// valid for the one Update call that builds it.
#pragma once

#include <cstdint>
#include <span>

#include "vision/img/rgb.h"
#include "vision/lock/lock.h"
#include "vision/lock/luma.h"
#include "vision/lock/signature.h"

namespace tavrel::lock {

class FrameSignatures;

struct FrameView {
  int64_t now_ms = 0;
  Duration dt{0};  // the frame step, capped at 2 s
  const img::RGB* pic = nullptr;
  const Luma* luma = nullptr;
  Gains gw{1, 1, 1};
  bool night = false;
  bool look_only = false;  // no detection ran: objects and tracks are empty
  bool suspended = false;  // verdicts withheld (lighting, scene change, shifted view)
  float dx = 0, dy = 0;    // camera offset, picture fractions
  std::span<const Object> objects;
  std::span<const Track> tracks;
  // The frame's signatures of boxes, shared by its object locks; the steps
  // of object locks need it.
  FrameSignatures* signatures = nullptr;

  int64_t w() const { return pic->w(); }
  int64_t h() const { return pic->h(); }
};

}  // namespace tavrel::lock
