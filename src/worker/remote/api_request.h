// The request messages of a session's "api" data channel: one JSON text
// per message, {"type", "id", "method", "path", "headers", "body", "seq",
// "last", "signature", "viewer_sig", "binary"}; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace tavrel::worker {

inline constexpr size_t kApiTextMax = 65'536;

struct ApiRequest {
  enum class Body { kNone, kBase64, kJson };

  std::string type;  // "auth" for the authentication message
  std::string id;    // at most 64 bytes
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body_kind = Body::kNone;
  // The base64 text (kBase64), or the JSON value exactly as written in the
  // message (kJson).
  std::string body;
  uint32_t seq = 0;
  std::optional<bool> last;
  std::string signature, viewer_sig;
  bool binary = false;

  // Part of a body sent in pieces: "last" given as false, or a part after
  // the first.
  bool Part() const { return (last.has_value() && !*last) || seq > 0; }
  // A binary upload's head: its body follows in binary frames.
  bool Announces() const { return binary && seq == 0 && last == false; }
};

// Reads one text message; none when it is longer than 65536 bytes, not a
// JSON object, has a key of the wrong type, a negative or over-large
// "seq", or an id longer than 64 bytes.
std::optional<ApiRequest> ReadApiRequest(std::string_view text);

// The body bytes of a request: a base64 text decoded (standard alphabet
// with padding, or URL-safe without), a JSON value byte for byte, nothing
// for none. None when the text is neither base64 form.
std::optional<base::Bytes> ApiRequestBody(const ApiRequest& r);

}  // namespace tavrel::worker
