#include "live/rtc_offer.h"

#include "live/rtc_errors.h"
#include "webrtc/sdp_session.h"

namespace tavrel::live {

OfferSummary ParseOfferSummary(std::string_view offer) {
  webrtc::SdpSession sdp;
  try {
    sdp = webrtc::ParseOffer(offer);
  } catch (const Error& e) {
    throw BadRequest(e.what());
  }
  OfferSummary s;
  for (const auto& m : sdp.media) {
    if (m.kind == "audio" || m.kind == "video") ++s.media;
    if (auto mid = m.attributes.Get("mid")) s.kinds[std::string(*mid)] = m.kind;
  }
  return s;
}

IceWait IceWaitFor(const std::vector<webrtc::IceServer>& servers) {
  IceWait w;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (url.starts_with("stun:") || url.starts_with("stuns:")) w.srflx = true;
      if (url.starts_with("turn:") || url.starts_with("turns:")) w.relay = true;
    }
  }
  return w;
}

}  // namespace tavrel::live
