// SRTP and SRTCP (RFC 3711, RFC 7714 for AES-GCM) protection with libsrtp2:
// one session per direction, keyed from the DTLS exporter. Each session
// has its own lock, so the send path (any thread) and the receive path
// (the network thread) never wait on each other. Protect and Unprotect
// never throw: a packet that fails is reported with false and dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace tavrel::webrtc {

enum class SrtpProfile {
  kAes128CmSha1_80,  // SRTP_AES128_CM_HMAC_SHA1_80, always offered
  kAeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM
};

// Bytes of key and salt a profile takes.
size_t SrtpKeyLength(SrtpProfile profile);
size_t SrtpSaltLength(SrtpProfile profile);

class SrtpSession {
 public:
  enum class Direction { kInbound, kOutbound };

  // key_salt is the master key followed by the master salt. Throws
  // tavrel::Error when the key has the wrong size or libsrtp refuses it.
  SrtpSession(SrtpProfile profile, std::span<const uint8_t> key_salt, Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the vector grows by the authentication tag (outbound) or
  // shrinks to the plain packet (inbound).
  bool ProtectRtp(std::vector<uint8_t>& packet);
  bool ProtectRtcp(std::vector<uint8_t>& packet);
  bool UnprotectRtp(std::vector<uint8_t>& packet);
  bool UnprotectRtcp(std::vector<uint8_t>& packet);

 private:
  std::mutex mu_;
  srtp_ctx_t* session_ = nullptr;
};

}  // namespace tavrel::webrtc
