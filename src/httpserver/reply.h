// The reply conventions every handler follows: JSON replies, the error
// object {"error": {"code", "message", ...}}, strict JSON request bodies and
// the answer to unexpected failures.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::httpserver {

// Content-Type "application/json; charset=utf-8", the status, then the
// value as compact JSON and one newline.
void WriteJson(ResponseWriter& w, int status, const json::Json& value);
// The same with members in the value's own order.
void WriteOrderedJson(ResponseWriter& w, int status, const json::OrderedJson& value);
// The same with the compact JSON text already written.
void WriteJsonText(ResponseWriter& w, int status, std::string text);

// The error object with code, message and the members of extra (an object;
// its entries replace code or message of the same name). An integer
// extra["retry_after"] also goes out as the Retry-After header.
void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message,
                const json::Json& extra = json::Json::object());

// Reads the request body as one strict JSON value and hands it to read,
// which fills the handler's record (json::ObjectReader refuses unknown
// members) and throws json::DecodeError for unknown members, wrong types or
// bad base64url. Returns false after answering the failure:
//   413 too_large               body past the route's limit
//   415 unsupported_media_type  a body (or a refused empty one) not sent as application/json
//   400 bad_json                syntax errors, data after the value, an empty body not allowed
//   422 invalid_request         what read refused
// An empty body with allow_empty succeeds without calling read.
bool Decode(ResponseWriter& w, const Request& r, const std::function<void(const json::Json&)>& read,
            bool allow_empty = false);

// Logs "internal error" with where and kind (never the error's text) and
// answers 500 internal "internal error".
void InternalError(ResponseWriter& w, std::string_view where, const std::exception& e);

// The whole reply for a request the server refuses before a handler sees it
// (it cannot be read, its head is too large, its framing is refused): the
// error object of WriteError with code and message, Content-Length and
// "Connection: close", the body left out for a HEAD request.
std::string RefusalBytes(int status, std::string_view code, std::string_view message, bool head = false);

// The kind of an error for log attributes.
std::string ErrKind(const std::exception& e);

}  // namespace tavrel::httpserver
