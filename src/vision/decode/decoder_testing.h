// Test-only views of a decoder's feeder, so tests that move a FakeClock know
// when the feeder has caught up instead of sleeping.
#pragma once

#include "vision/decode/decoder.h"
#include "vision/decode/decoder_impl.h"

namespace tavrel::decode {

struct DecoderTesting {
  // Every packet Push queued has been handled (or flushed).
  static bool CaughtUp(const Decoder& d) { return d.impl_->handled_total == d.impl_->queued_total; }
  // The clock reading at the end of the feeder's last round.
  static int64_t SeenMs(const Decoder& d) { return d.impl_->seen_ms; }
  // Packets written to the current process and not yet tied to a picture
  // (0 without a process), and whether that process is dead.
  static size_t Pending(const Decoder& d) {
    auto p = d.impl_->CurrentProcess();
    if (!p) return 0;
    std::lock_guard lock(p->mu);
    return p->fifo.size();
  }
  static bool ProcessDead(const Decoder& d) {
    auto p = d.impl_->CurrentProcess();
    return p && p->dead;
  }
};

}  // namespace tavrel::decode
