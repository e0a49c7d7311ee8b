// Fuzz entry point: STUN parsing, integrity checking and the TURN stream
// framer over untrusted bytes.
#include <cstddef>
#include <cstdint>

#include "webrtc/stun_message.h"
#include "webrtc/turn_framing.h"

using namespace tavrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto m = StunMessage::Parse(bytes)) {
    static const uint8_t kKey[] = {'k', 'e', 'y'};
    (void)m->CheckIntegrity(kKey);
    (void)m->Text(stun_attr::kUsername);
    (void)m->Uint32(stun_attr::kPriority);
    (void)m->Uint64(stun_attr::kIceControlling);
    (void)m->XorAddress(stun_attr::kXorMappedAddress);
    (void)m->XorAddress(stun_attr::kXorPeerAddress);
    (void)m->ErrorCode();
  }
  TurnFramer framer;
  if (framer.Append(bytes)) {
    while (framer.Next()) {
    }
  }
  return 0;
}
