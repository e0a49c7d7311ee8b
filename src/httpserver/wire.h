// The bytes of HTTP/1.1 replies as the server sends them: status line and
// head and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/headers.h"

namespace tavrel::httpserver {

// Whether a reply with this status carries a body.
bool BodyAllowed(int status);

// Whether a handler's field goes out: a valid name that is not one of the
// framing fields Content-Length, Transfer-Encoding and Connection.
bool SendableField(std::string_view name);
// value with line breaks and NULs blanked, appended to out.
void AppendFieldValue(std::string& out, std::string_view value);

// Status line, the handler's fields (invalid names and the framing fields
// Content-Length, Transfer-Encoding and Connection left out, line breaks in
// values blanked), then framing ("Name: value\r\n" lines, may be empty),
// "Connection: close" when close, and the empty line.
std::string Head(int status, const Headers& headers, std::string_view framing, bool close);
// The same appended to out, so a reply's head and body share one buffer.
void AppendHead(std::string& out, int status, const Headers& headers, std::string_view framing, bool close);

// "Content-Length: n\r\n" in buf.
std::string_view LengthLine(uint64_t n, char (&buf)[40]);

// One chunk of a chunked body; "" for empty data (an empty chunk would end
// the body).
std::string Chunk(std::string_view data);

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace tavrel::httpserver
