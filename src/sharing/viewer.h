// Viewer signatures: a short text "v1.<unix seconds>.<base64url signature>"
// by which a viewer (or the owner, through the cloud) proves one session
// offer or one API request. The signed message binds the request to this hub
// and to the moment; a signature more than 120 s from the hub's clock is
// refused. Replays inside the window are the caller's to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "sharing/errors.h"

namespace tavrel::sharing {

inline constexpr size_t kMaxViewerSigChars = 512;
inline constexpr int64_t kViewerSigWindowS = 120;

// The text a viewer signs to open a session with an SDP offer.
std::string OfferMessage(std::string_view session_id, std::string_view worker_id, int64_t unix_s,
                         std::string_view sdp);

// The text a viewer signs for one API request (request id, method, path and
// body; an absent body is the empty one).
std::string APIMessage(std::string_view session_id, std::string_view worker_id, int64_t unix_s,
                       std::string_view request_id, std::string_view method, std::string_view path,
                       std::span<const uint8_t> body);

struct ViewerSig {
  int64_t unix_s = 0;
  base::Bytes signature;
};

// Reads a viewer signature text; Error(kMalformed) when it breaks the form.
ViewerSig ParseViewerSig(std::string_view text);

// Checks a viewer signature against the viewer's P-256 key at now_ms (the
// hub's clock, Unix ms). `message` builds the signed text for the signed
// time. Throws Error(kMalformed), a kBadSignature error ending ": time <t> is off" or
// Error(kBadSignature).
void CheckViewerSig(std::string_view text, std::span<const uint8_t> key, int64_t now_ms,
                    const std::function<std::string(int64_t unix_s)>& message);

}  // namespace tavrel::sharing
