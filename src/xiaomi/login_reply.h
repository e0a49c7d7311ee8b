// Reading the Xiaomi account service's answers: JSON behind the prefix
// "&&&START&&&", cookies set by Set-Cookie, and the session secret in the
// Extension-Pragma header. Parsers of outside bytes: they throw
// tavrel::Error (never crash) on anything malformed, and their texts never
// hold the body, a token or a cookie value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace tavrel::httpclient {
struct Reply;
}

namespace tavrel::xiaomi {

inline constexpr std::string_view kLoginPrefix = "&&&START&&&";

// The JSON object after the prefix. Throws "xiaomi: ..." for a body of 10
// bytes or fewer or without the prefix, json::DecodeError for text after
// it that is not one JSON object.
json::Json ReadLoginResponse(std::string_view body);

// A text field of a reply ("" when absent or not text), and an integer one
// (0 when absent or not an integer).
std::string TextField(const json::Json& reply, std::string_view key);
int64_t IntField(const json::Json& reply, std::string_view key);

// The error of a step the account service refused: only its `code` and
// `desc`, "xiaomi: code 70016: <desc>", never the rest of the reply (which
// may hold tokens, `location`, `qs`, `_sign`).
std::string RefusedText(const json::Json& reply);

// The value of the cookie `name` that the reply sets (its first
// Set-Cookie of that name); nullopt when it sets none.
std::optional<std::string> SetCookie(const httpclient::Reply& reply, std::string_view name);

// The `ssecurity` text of an Extension-Pragma header value; nullopt when the
// JSON holds none. Throws "xiaomi: ..." for a value that is not a JSON object.
std::optional<std::string> PragmaSecurity(std::string_view value);

}  // namespace tavrel::xiaomi
