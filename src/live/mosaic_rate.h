// The bit rate of one mosaic, driven by its viewers' receiver estimates and
// reports of dropped pictures and loss, and the picture shape a rate can
// carry.
//
// Threading: MosaicRate has no lock; its mosaic's lock covers every call.
#pragma once

#include <cstdint>

namespace tavrel::live {

// The viewers' combined feedback as the rate controller reads it. Times are
// Unix ms on the mosaic's clock; 0 means never.
struct MosaicFeedback {
  int64_t remb = 0;        // lowest receiver estimate, bits/s; 0 none
  int64_t drop_at_ms = 0;  // last dropped-picture report
  double loss = 0;         // last loss fraction, 0 to 1
  int64_t loss_at_ms = 0;  // when `loss` was reported
};

class MosaicRate {
 public:
  // The new target bit rate at now_ms for the encoder's ceiling `target`.
  // The first call seeds it; later calls step down under fresh congestion
  // (at most every 1 s, 3 s between decreases in a row) and up otherwise
  // (doubling until the first decrease, then a quarter every 6 s, straight
  // to the remembered ceiling while the last decrease is under 60 s old).
  int64_t Next(int64_t now_ms, int64_t target, const MosaicFeedback& fb);
  // The pacing rate for the viewers' pacers.
  int64_t Pace() const;
  // Forgets the congestion history after a viewer's network path changed.
  void PathChanged() {
    cap_ = 0;
    down_at_ms_ = 0;
  }

  int64_t rate() const { return rate_; }
  int64_t cap() const { return cap_; }
  int64_t down_at_ms() const { return down_at_ms_; }  // 0: no decrease since start or path change

 private:
  void Decrease(int64_t now_ms, int64_t remb);
  void Increase(int64_t now_ms, int64_t target);

  int64_t rate_ = 0;  // 0 until the first Next
  int64_t changed_at_ms_ = 0;
  int64_t down_at_ms_ = 0;  // last decrease step; 0 none since start or path change
  int64_t cap_ = 0;         // ceiling from the last congestion; 0 none
};

struct MosaicShape {
  int fps = 0;
  int w = 0, h = 0;
  bool operator==(const MosaicShape&) const = default;
};

// The frame rate and output size a canvas of cw x ch can be encoded at with
// `rate`: full size, then 3/4, then 1/2 (never below 320x180 once scaling),
// the first whose carried frame rate reaches min(max_fps, 10), a quarter
// more when the output would grow past `width_hint` (0: none).
MosaicShape ShapeMosaic(int cw, int ch, int64_t rate, int max_fps, int width_hint);

}  // namespace tavrel::live
