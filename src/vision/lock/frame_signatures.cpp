#include "vision/lock/frame_signatures.h"

#include <cstring>

namespace tavrel::lock {

const Signature& FrameSignatures::Of(const FrameView& f, const Rect& box) {
  // The same bits, so that a NaN box is found again too.
  for (size_t i = 0; i < used_; ++i) {
    if (std::memcmp(&entries_[i].box, &box, sizeof box) == 0) return entries_[i].sig;
  }
  if (used_ == entries_.size()) entries_.emplace_back();
  Entry& e = entries_[used_++];
  e.box = box;
  SignatureInto(*f.pic, *f.luma, f.night, box, f.gw, e.sig);
  return e.sig;
}

const Signature& SignatureAt(const FrameView& f, const Rect& box) { return f.signatures->Of(f, ClipUnit(box)); }

}  // namespace tavrel::lock
