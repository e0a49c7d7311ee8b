// One video access unit as the frame hub hands it out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrel::live {

struct Frame {
  std::string codec;  // "H264" or "H265"
  // The access unit in Annex B form (each unit after 00 00 00 01). One buffer
  // per access unit, shared by the hub's cache and every subscriber: nobody
  // may change it.
  std::shared_ptr<const std::vector<uint8_t>> data;
  uint32_t timestamp = 0;  // RTP timestamp, 90 kHz
  bool keyframe = false;   // starts a decodable picture
  bool decode_only = false;
  bool replayed = false;  // delivered from the hub's cache, not live
  int64_t received_ms = 0;  // when the hub received it; 0 before

  size_t size() const { return data ? data->size() : 0; }
};

}  // namespace tavrel::live
