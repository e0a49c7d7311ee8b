// Writing the answer to an offer (RFC 8829 §5.3): one section per offered
// m-line in the same order, every accepted one on the single transport with
// our ICE credentials, fingerprint, DTLS role and candidates. The answer's
// BUNDLE group holds the accepted m-lines of the offer's group, no others;
// its first m-line muxes RTCP when the offer's group does. What each m-line carries (codecs, direction, SCTP port) is
// the caller's choice, given per m-line.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "webrtc/dtls_transport.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_candidate.h"
#include "webrtc/sdp_session.h"

namespace tavrel::webrtc {

// The answer's side of one offered m-line.
struct AnswerMedia {
  bool accept = false;  // false writes the m-line rejected (port 0)
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  // Media attributes after the transport ones ("sendonly", "rtpmap:...",
  // "sctp-port:5000", ...), in order.
  SdpAttributes attributes;
};

struct AnswerTransport {
  IceCredentials ice;
  std::string fingerprint;  // "sha-256 AB:..."
  DtlsRole role = DtlsRole::kServer;
  std::vector<IceCandidate> candidates;
  bool gathering_complete = true;  // writes a=end-of-candidates
};

// `media` has one entry per m-line of the offer; missing entries reject.
std::string WriteAnswer(const SdpSession& offer, const AnswerTransport& transport, std::span<const AnswerMedia> media);

}  // namespace tavrel::webrtc
