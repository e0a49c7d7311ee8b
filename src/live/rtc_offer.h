// The first look at a viewer's offer before anything is built for it, and
// which candidate types its answer waits for.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/ice_server_url.h"

namespace tavrel::live {

struct OfferSummary {
  std::map<std::string, std::string> kinds;  // mid -> "audio", "video", "application", ...
  int media = 0;                             // audio and video m-lines
};

// Throws BadRequest with "tavrel: offer too large" (over 262,144 bytes),
// "tavrel: offer is not valid SDP" or "tavrel: offer must have between 1 and
// 33 m-lines".
OfferSummary ParseOfferSummary(std::string_view offer);

// Which gathered types the answer waits for: server-reflexive when a URL
// begins with "stun:" or "stuns:", relay with "turn:" or "turns:".
struct IceWait {
  bool srflx = false;
  bool relay = false;
};
IceWait IceWaitFor(const std::vector<webrtc::IceServer>& servers);

}  // namespace tavrel::live
