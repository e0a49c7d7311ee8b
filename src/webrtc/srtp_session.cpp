#include "webrtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrel::webrtc {
namespace {

// libsrtp keeps process-wide tables; initialise them once.
void InitOnce() {
  static const srtp_err_status_t status = srtp_init();
  if (status != srtp_err_status_ok) throw tavrel::Error("tavrel: srtp: library init failed", "srtp");
}

constexpr size_t kMaxTrailer = SRTP_MAX_TRAILER_LEN + 4;

}  // namespace

size_t SrtpKeyLength(SrtpProfile) { return 16; }
size_t SrtpSaltLength(SrtpProfile profile) { return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

SrtpSession::SrtpSession(SrtpProfile profile, std::span<const uint8_t> key_salt, Direction direction) {
  InitOnce();
  if (key_salt.size() != SrtpKeyLength(profile) + SrtpSaltLength(profile)) {
    throw tavrel::Error("tavrel: srtp: wrong key length", "srtp");
  }
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  policy.ssrc.type = direction == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.key = const_cast<uint8_t*>(key_salt.data());
  // Retransmissions (NACK) send the same sequence number again.
  policy.allow_repeat_tx = 1;
  policy.window_size = 1024;
  if (srtp_create(&session_, &policy) != srtp_err_status_ok) {
    throw tavrel::Error("tavrel: srtp: session refused", "srtp");
  }
}

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(session_);
}

namespace {

using Transform = srtp_err_status_t (*)(srtp_t, void*, int*);

// Runs one libsrtp transform in place; protection may grow the packet by
// up to the trailer, unprotection shrinks it.
bool Apply(std::mutex& mu, srtp_t session, Transform transform, std::vector<uint8_t>& packet, size_t min_size,
           bool grows) {
  if (packet.size() < min_size) return false;
  size_t plain = packet.size();
  int len = static_cast<int>(plain);
  if (grows) packet.resize(plain + kMaxTrailer);
  std::lock_guard lock(mu);
  bool ok = transform(session, packet.data(), &len) == srtp_err_status_ok;
  packet.resize(ok ? static_cast<size_t>(len) : plain);
  return ok;
}

}  // namespace

bool SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) { return Apply(mu_, session_, srtp_protect, packet, 12, true); }
bool SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  return Apply(mu_, session_, srtp_protect_rtcp, packet, 8, true);
}
bool SrtpSession::UnprotectRtp(std::vector<uint8_t>& packet) {
  return Apply(mu_, session_, srtp_unprotect, packet, 12, false);
}
bool SrtpSession::UnprotectRtcp(std::vector<uint8_t>& packet) {
  return Apply(mu_, session_, srtp_unprotect_rtcp, packet, 8, false);
}

}  // namespace tavrel::webrtc
