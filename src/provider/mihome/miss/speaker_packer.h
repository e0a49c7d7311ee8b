// Audio on its way to a camera speaker, cut into the camera's speaker
// packets: 640 bytes of 16-bit PCM (from A-law), 320 bytes of A-law, one
// Opus packet, or two Opus frames joined. Shared by the Speaker and the
// producer's back channel. Not thread-safe: its owner serialises calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::provider::mihome::miss {

class SpeakerPacker {
 public:
  // Audio that waits for a packet is cut to this (oldest first) when sends
  // keep failing.
  static constexpr size_t kMaxWaiting = 32 << 10;

  // `out` is kCodecPcm16 (input is A-law), kCodecAlaw or kCodecOpus;
  // `two_frames` joins Opus frames in pairs.
  SpeakerPacker(uint32_t out, bool two_frames) : out_(out), two_frames_(two_frames) {}

  uint32_t out() const { return out_; }
  // Calls send for each whole packet. When send throws, the audio not yet
  // sent stays waiting and the error goes to the caller.
  using Send = std::function<void(std::span<const uint8_t>)>;
  void Write(std::span<const uint8_t> audio, const Send& send);
  // Drops what waits.
  void Flush();
  size_t waiting() const { return buf_.size() + (half_ ? half_->size() : 0); }

 private:
  const uint32_t out_;
  const bool two_frames_;
  std::vector<uint8_t> buf_;
  std::optional<std::vector<uint8_t>> half_;  // an Opus frame waiting for its partner
};

}  // namespace tavrel::provider::mihome::miss
