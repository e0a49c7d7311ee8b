// The upward interface of a WebRTC transport: what the peer connection
// above it receives. Every call comes on the media port's network thread,
// never under the transport's lock, and must not block; the listener must
// outlive the transport.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "webrtc/ice_candidate.h"

namespace tavrel::webrtc {

enum class TransportState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view TransportStateName(TransportState state);

class TransportListener {
 public:
  virtual ~TransportListener() = default;
  virtual void OnTransportState(TransportState state) = 0;
  // One decrypted RTP packet.
  virtual void OnRtp(std::span<const uint8_t> packet) = 0;
  // One decrypted (compound) RTCP packet.
  virtual void OnRtcp(std::span<const uint8_t> packet) = 0;
  // DTLS application data: one SCTP packet.
  virtual void OnSctp(std::span<const uint8_t> packet) = 0;
  // A server-reflexive or relay candidate found after opening.
  virtual void OnLocalCandidate(const IceCandidate&) {}
  // Every STUN and TURN server has answered or given up.
  virtual void OnGatheringComplete() {}
  // About every 20 ms with the port clock's time, after the transport's
  // own timers ran: the layers above run theirs here.
  virtual void OnTick(int64_t /*now_ms*/) {}
};

}  // namespace tavrel::webrtc
