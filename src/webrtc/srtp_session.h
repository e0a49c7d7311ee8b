// SRTP and SRTCP (RFC 3711; RFC 7714 for AES-GCM) protection of one
// direction of a transport, keyed from the DTLS exporter: the ciphers are
// set up once (srtp_crypto.h), and each SSRC seen keeps its own rollover
// counter, SRTCP index and replay windows. An outbound session protects,
// an inbound one unprotects. Each session has its own lock, so the send
// path (any thread) and the receive path (the network thread) never wait
// on each other. Protect and Unprotect never throw or allocate: a packet
// that fails is reported and dropped.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "webrtc/rtp_output.h"
#include "webrtc/srtp_crypto.h"
#include "webrtc/srtp_replay.h"

namespace tavrel::webrtc {

// The most SSRCs one session follows; packets of further SSRCs are
// refused (a viewer sends from a handful, we send on a handful).
inline constexpr size_t kMaxSrtpStreams = 32;
// Bytes protection adds at most: an RTCP tag and the SRTCP index.
inline constexpr size_t kMaxSrtpOverhead = 16 + 4;

class SrtpSession {
 public:
  enum class Direction { kInbound, kOutbound };

  // key_salt is the master key followed by the master salt. Throws
  // tavrel::Error when the key has the wrong size or OpenSSL refuses it.
  SrtpSession(SrtpProfile profile, std::span<const uint8_t> key_salt, Direction direction);
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place on the first `size` bytes of `buffer`, which has room for
  // kMaxSrtpOverhead more; return the protected size, or 0 when refused
  // (too short, a header longer than the packet, an RTP index more than
  // the replay window behind, an SSRC beyond kMaxSrtpStreams). Sending a
  // sequence number again (a NACK) protects it again the same way.
  size_t ProtectRtp(std::span<uint8_t> buffer, size_t size);
  size_t ProtectRtcp(std::span<uint8_t> buffer, size_t size);
  // ProtectRtp on several packets under one lock, each sealed from its
  // parts into outs[i] (room for the packet and kMaxSrtpOverhead), so a
  // payload shared by many viewers is read where it is and written once,
  // encrypted; the header must be the packet's whole RTP header. sizes[i]
  // becomes the protected size, 0 when refused.
  void ProtectRtp(std::span<const RtpParts> packets, std::span<const std::span<uint8_t>> outs,
                  std::span<size_t> sizes);
  // In place; return the plain size, or 0 when the packet does not
  // authenticate, is a replay or older than the window, is unencrypted
  // SRTCP, or is malformed.
  size_t UnprotectRtp(std::span<uint8_t> packet);
  size_t UnprotectRtcp(std::span<uint8_t> packet);

  // The same on a vector, which grows by the trailer (outbound) or shrinks
  // to the plain packet (inbound); false when refused (the packet is then
  // not to be sent or read).
  bool ProtectRtp(std::vector<uint8_t>& packet);
  bool ProtectRtcp(std::vector<uint8_t>& packet);
  bool UnprotectRtp(std::vector<uint8_t>& packet);
  bool UnprotectRtcp(std::vector<uint8_t>& packet);

 private:
  struct Stream {
    uint32_t ssrc = 0;
    ReplayWindow rtp{kMaxReplayWindow};  // outbound: only its highest index
    ReplayWindow rtcp{128};              // inbound only; RTCP is sparse
    uint32_t rtcp_index = 0;             // outbound: the last SRTCP index sent
  };
  // The stream of `ssrc`, made when `make` and there is room; null when none.
  Stream* FindLocked(uint32_t ssrc, bool make);
  // Seals `packet` into `out`, which may hold it already (in place).
  size_t SealRtpLocked(const RtpParts& packet, std::span<uint8_t> out);

  std::mutex mu_;  // guards everything below
  SrtpCrypto rtp_;
  SrtpCrypto rtcp_;
  std::array<Stream, kMaxSrtpStreams> streams_;
  size_t stream_count_ = 0;
};

}  // namespace tavrel::webrtc
