// Tying a picture read back from ffmpeg to the packet it came from, among
// the packets written to the process and not yet matched, and judging
// whether ffmpeg held it back (hold_tracker.h).
// Not thread-safe: the caller holds the lock of the pending queue.
#pragma once

#include <cstdint>

#include "vision/decode/ring.h"

namespace tavrel::decode {

// One packet written to a process and not yet matched to a picture.
struct Meta {
  uint32_t ts = 0;
  int64_t at_ms = 0;
  int64_t fed_at_ms = 0;
  bool key = false;
  bool deliver = false;
  uint64_t group = 0;  // 0: none (paced)
  int64_t seq = 0;     // index among the packets written to this process
};

struct Match {
  bool matched = false;  // else `meta` is unset: the picture belongs to no pending packet
  Meta meta;
  int64_t passed = 0;  // pending packets passed over: they produced no picture
  bool held = false;
};

// `seq` is the packet whose decoding let the picture out, from its checksum
// line (-1: unknown); `now_ms` is when the picture was read.
//
// In decoding order: the picture is seq's packet (the front one when
// unknown), and earlier pending packets are passed over.
Match MatchInOrder(Ring<Meta>& pending, int64_t seq, int64_t now_ms);

// A stream with B-frames: pictures come out in presentation order, so the
// picture is the earliest pending one by timestamp among the packets up to
// seq (all pending when unknown), which may be an earlier packet than seq.
// Held is judged by seq's packet and the one written after it. `skip`
// pictures the filter dropped are taken first (they were the earliest too)
// and count as passed over.
Match MatchReordered(Ring<Meta>& pending, int64_t seq, int skip, int64_t now_ms);

}  // namespace tavrel::decode
