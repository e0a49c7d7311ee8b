// The signatures one frame's object locks take, each box's taken once:
// locks near each other look at the same detections, and a detection on a
// home box is that home. Owned by the monitor, which clears it before each
// frame; used on the camera's analysis task only.
#pragma once

#include <deque>

#include "vision/lock/frame_view.h"
#include "vision/lock/signature.h"

namespace tavrel::lock {

class FrameSignatures {
 public:
  // Forgets the last frame's signatures, keeping their storage.
  void Clear() { used_ = 0; }
  // SignatureOf(*f.pic, *f.luma, f.night, box, f.gw) (at_ms 0), taken on
  // the first ask for this box (the same bits) since Clear. The reference
  // stays valid until Clear.
  const Signature& Of(const FrameView& f, const Rect& box);

 private:
  struct Entry {
    Rect box;
    Signature sig;
  };
  std::deque<Entry> entries_;  // the first used_ belong to this frame
  size_t used_ = 0;
};

// The signature of box clipped to the picture, from f's signatures.
const Signature& SignatureAt(const FrameView& f, const Rect& box);

}  // namespace tavrel::lock
