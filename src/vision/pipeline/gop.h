// The current group of pictures of a camera's HD stream: a key packet and
// the later packets of its group, in arrival order, kept by reference (the
// packets' bytes are shared, never copied) so a want can start decoding at
// once from the newest key frame.
//
// Bounds: at most kGOPMaxPackets packets and kGOPMaxBytes bytes; a packet
// that would pass either empties the group, which then waits for the next
// key packet. A packet arriving more than kGOPStale after the previous one
// first empties it (exactly kGOPStale keeps it).
//
// Threading: none of its own; the HD feed guards it with its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "vision/decode/decoder.h"

namespace tavrel::vision::pipeline {

inline constexpr size_t kGOPMaxPackets = 300;
inline constexpr uint64_t kGOPMaxBytes = 16u << 20;
inline constexpr std::chrono::nanoseconds kGOPStale = std::chrono::seconds(5);

class GOP {
 public:
  GOP() { packets_.reserve(kGOPMaxPackets); }

  // One packet arriving at now_ns (Unix ns): a key packet starts a new
  // group; a non-key packet joins a non-empty group within the bounds.
  // A packet with null data counts as empty.
  void Add(decode::Packet p, int64_t now_ns);
  // Empties the group (the last arrival time stays).
  void Clear();
  // Empties the group when its last packet came more than kGOPStale before
  // now_ns; true when it did.
  bool DropIfStale(int64_t now_ns);

  const std::vector<decode::Packet>& packets() const { return packets_; }
  bool empty() const { return packets_.empty(); }
  size_t size() const { return packets_.size(); }
  uint64_t bytes() const { return bytes_; }
  // Arrival of the key packet that began the group.
  int64_t key_at_ns() const { return key_at_ns_; }
  // Arrival of the last packet, kept or not; 0 before the first.
  int64_t last_packet_ns() const { return last_ns_; }
  bool ever() const { return ever_; }

 private:
  std::vector<decode::Packet> packets_;
  uint64_t bytes_ = 0;
  int64_t key_at_ns_ = 0;
  int64_t last_ns_ = 0;
  bool ever_ = false;
};

}  // namespace tavrel::vision::pipeline
