// Where a session's incoming talk audio goes: one sink per line key (an
// audio m-line's media id, or a "talk:" channel's id; one key space), set
// by the talk feature, and how many packets arrived per key.
//
// Bounded: packets are counted for at most kMaxCountedKeys keys (a viewer
// can open talk channels of ever new ids); later keys are still delivered.
//
// Thread-safety: any thread. One lock guards the maps; a sink is called
// after it is released, on the task that read the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "webrtc/rtp_packet.h"

namespace tavrel::live {

// Takes one packet of the viewer's audio; its spans live only during the
// call. A packet of a "talk:" channel carries the message as its payload
// and nothing else (all header fields 0). Must not block.
using AudioSink = std::function<void(const webrtc::RtpView& packet)>;

class AudioSinks {
 public:
  static constexpr size_t kMaxCountedKeys = 64;

  // Sets the sink of `key`; an empty function removes it.
  void Set(const std::string& key, AudioSink sink);
  // Packets that arrived for `key`, with or without a sink.
  uint64_t Received(const std::string& key) const;
  // Counts one packet of `key` and hands it to the key's sink, if any.
  void Deliver(const std::string& key, const webrtc::RtpView& packet);
  // The session ended: every sink is dropped.
  void Clear();

 private:
  mutable std::mutex mu_;  // guards the maps
  std::map<std::string, AudioSink> sinks_;
  std::map<std::string, uint64_t> received_;
};

}  // namespace tavrel::live
