// Fuzz entry point: SRTP and SRTCP as a transport's sessions take them.
// The first byte picks the suite, RTP or RTCP, and whether the rest is a
// received packet (unprotected as is) or a plain one (protected, then
// unprotected and compared, so the parse paths past authentication run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "webrtc/srtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::webrtc;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const SrtpProfile profile = mode & 1 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmSha1_80;
  const bool rtcp = mode & 2;
  const bool round_trip = mode & 4;
  std::vector<uint8_t> key(SrtpKeyLength(profile) + SrtpSaltLength(profile), 0x42);
  SrtpSession out(profile, key, SrtpSession::Direction::kOutbound);
  SrtpSession in(profile, key, SrtpSession::Direction::kInbound);
  std::vector<uint8_t> packet(data + 1, data + size);
  const std::vector<uint8_t> plain = packet;
  if (round_trip) {
    if (!(rtcp ? out.ProtectRtcp(packet) : out.ProtectRtp(packet))) return 0;
    if (!(rtcp ? in.UnprotectRtcp(packet) : in.UnprotectRtp(packet)) || packet != plain) std::abort();
    return 0;
  }
  (void)(rtcp ? in.UnprotectRtcp(packet) : in.UnprotectRtp(packet));
  return 0;
}
