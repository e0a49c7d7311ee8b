// The H.265 key frames' SPS rewritten to no reordering (codec/hevc_reorder.h)
// with the last result kept: a camera sends the same parameter sets before
// every key frame, so from the second on the rewrite is a comparison and a
// copy, with no allocation while the access unit's buffer has room.
// Feeder thread only.
#pragma once

#include <string>

#include "codec/nal.h"

namespace tavrel::decode {

class KeySps {
 public:
  // Rewrites every SPS of the access unit in `au` in place, as NoReorderAu
  // would. True when that changed it. `note` is SpsOrderingOf of it.
  bool Rewrite(base::Bytes& au);
  const std::string& note() const { return note_; }

 private:
  base::Bytes headers_in_;   // the units before the first picture unit, as last seen
  base::Bytes headers_out_;  // the same rewritten
  std::string note_;
  bool changed_ = false;
  bool kept_ = false;  // the three above hold a result
};

}  // namespace tavrel::decode
