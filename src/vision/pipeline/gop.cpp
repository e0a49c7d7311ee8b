#include "vision/pipeline/gop.h"

#include <utility>

namespace tavrel::vision::pipeline {

void GOP::Add(decode::Packet p, int64_t now_ns) {
  DropIfStale(now_ns);
  last_ns_ = now_ns;
  ever_ = true;
  const uint64_t n = p.data ? p.data->size() : 0;
  if (p.keyframe) {
    // A key packet begins a new group; one above the byte bound is not kept.
    packets_.clear();
    bytes_ = 0;
    if (n > kGOPMaxBytes) return;
    packets_.push_back(std::move(p));
    bytes_ = n;
    key_at_ns_ = now_ns;
    return;
  }
  if (packets_.empty()) return;  // no key packet to decode it from
  if (packets_.size() >= kGOPMaxPackets || bytes_ + n > kGOPMaxBytes) {
    // A group this long is no use to a start: wait for the next key packet.
    Clear();
    return;
  }
  packets_.push_back(std::move(p));
  bytes_ += n;
}

void GOP::Clear() {
  packets_.clear();
  bytes_ = 0;
}

bool GOP::DropIfStale(int64_t now_ns) {
  if (!ever_ || now_ns - last_ns_ <= kGOPStale.count() || packets_.empty()) return false;
  Clear();
  return true;
}

}  // namespace tavrel::vision::pipeline
