#include "vision/decode/pending_match.h"

#include "vision/decode/hold_tracker.h"

namespace tavrel::decode {
namespace {

// How far behind the packet that lets a picture out its own packet may be,
// in packets: more than any B-frame pyramid's reorder depth. A pending
// packet further behind produced no picture.
constexpr int64_t kReorderWindow = 32;

// The earliest pending picture by timestamp among the packets up to seq,
// taken out of `pending`.
bool TakeEarliest(Ring<Meta>& pending, int64_t seq, Meta* m, int64_t* passed) {
  while (seq >= 0 && !pending.empty() && pending.front().seq < seq - kReorderWindow) {
    pending.pop_front();
    ++*passed;
  }
  size_t best = pending.size();
  for (size_t i = 0; i < pending.size() && (seq < 0 || pending[i].seq <= seq); ++i)
    if (best == pending.size() || int32_t(pending[i].ts - pending[best].ts) < 0) best = i;
  if (best == pending.size()) return false;
  *m = pending[best];
  pending.erase(best);
  return true;
}

}  // namespace

Match MatchInOrder(Ring<Meta>& pending, int64_t seq, int64_t now_ms) {
  Match r;
  if (seq >= 0) {
    while (!pending.empty() && pending.front().seq < seq) {
      pending.pop_front();
      r.passed++;
    }
  }
  r.matched = !pending.empty() && (seq < 0 || pending.front().seq == seq);
  if (!r.matched) return r;
  r.meta = pending.front();
  pending.pop_front();
  r.held = !pending.empty() &&
           HeldPicture(r.meta.fed_at_ms, pending.front().fed_at_ms, pending.back().fed_at_ms, now_ms);
  return r;
}

Match MatchReordered(Ring<Meta>& pending, int64_t seq, int skip, int64_t now_ms) {
  Match r;
  // When seq's packet was written, before its own or an earlier picture
  // leaves the queue.
  int64_t released_at = -1;
  for (size_t i = 0; seq >= 0 && i < pending.size() && pending[i].seq <= seq; ++i)
    if (pending[i].seq == seq) released_at = pending[i].fed_at_ms;
  Meta skipped;
  for (int k = 0; k < skip; ++k)
    if (TakeEarliest(pending, seq, &skipped, &r.passed)) r.passed++;
  r.matched = TakeEarliest(pending, seq, &r.meta, &r.passed);
  if (!r.matched) return r;
  const int64_t releaser = seq >= 0 ? seq : r.meta.seq;
  if (released_at < 0) released_at = r.meta.fed_at_ms;
  // The packet written right after the releasing one: pending still, as
  // its picture cannot have come out before it was decoded.
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].seq > releaser) {
      r.held = HeldPicture(released_at, pending[i].fed_at_ms, pending.back().fed_at_ms, now_ms);
      break;
    }
  }
  return r;
}

}  // namespace tavrel::decode
