// What an offer says about its transport (RFC 8839, RFC 8842, RFC 8843):
// the ICE credentials, DTLS fingerprints and role, candidates, and which
// m-lines are bundled onto the one transport every session uses.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_candidate.h"
#include "webrtc/sdp_session.h"

namespace tavrel::webrtc {

inline constexpr tavrel::Sentinel kSdpNoIce{"tavrel: offer has no ICE credentials"};
inline constexpr tavrel::Sentinel kSdpNoFingerprint{"tavrel: offer has no DTLS fingerprint"};

struct OfferTransport {
  IceCredentials ice;
  std::vector<DtlsFingerprint> fingerprints;
  // Our DTLS role as the answerer: client when the offer is "passive",
  // server otherwise ("actpass", "active", or none).
  DtlsRole role = DtlsRole::kServer;
  std::vector<IceCandidate> candidates;  // of every m-line, those that parse
  bool ice_lite = false;
};

// Reads the transport of the first m-line that is not rejected (port 0),
// falling back to session-level attributes. Throws Error with kSdpNoIce or
// kSdpNoFingerprint.
OfferTransport ReadOfferTransport(const SdpSession& offer);

// The canonical fingerprint text of an SDP: every a=fingerprint value,
// lower-cased, each once, sorted and joined with ",". Two offers of one
// DTLS endpoint give the same text whatever their order or case.
std::string SdpFingerprints(std::string_view sdp);

}  // namespace tavrel::webrtc
