// Fuzz entry point: offer parsing, transport reading and candidates over
// untrusted text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "webrtc/sdp_session.h"
#include "webrtc/sdp_transport.h"

using namespace tavrel::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    SdpSession offer = ParseOffer(text);
    (void)offer.Write();
    OfferTransport t = ReadOfferTransport(offer);
    for (const auto& c : t.candidates) (void)c.ToSdpValue();
  } catch (const tavrel::Error&) {
  }
  (void)SdpFingerprints(text);
  return 0;
}
