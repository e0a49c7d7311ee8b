// Serving a file's bytes as HTTP content: one byte range (RFC 9110 14.2),
// If-Modified-Since (13.1.3) and HEAD. Framing stays the server's: the
// reply declares its length through ResponseWriter::SetLength.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::httpserver {

// A Range field read against a representation of `size` bytes.
struct ByteRange {
  enum Kind {
    kWhole,          // no usable Range: serve everything
    kPart,           // serve [first, last]
    kUnsatisfiable,  // 416: the one range starts past the end
  } kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// One "bytes=" range ("a-b", "a-", "-n"); a field that is malformed, names
// another unit or several ranges reads as kWhole, as the RFC lets a server
// ignore Range. Never throws.
ByteRange ParseRange(std::string_view field, uint64_t size);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back, in Unix
// seconds; nothing for any other text.
std::string HttpDate(int64_t unix_s);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Largest piece read from the file and flushed at once.
inline constexpr size_t kFilePiece = 512 * 1024;

// Answers the request with the open file's bytes; the caller set
// Content-Type. Adds Last-Modified and Accept-Ranges; 304 when
// If-Modified-Since is at or after mtime_s; 206 with Content-Range for one
// satisfiable range, 416 with "bytes */size" for an unsatisfiable one;
// HEAD gets the head alone. A file made for this request has no mtime_s:
// no Last-Modified, never 304, and a Range under If-Range gets it whole.
// A read failure or a client that goes cuts the body short (the connection
// then closes). Reads fd with pread only; the caller keeps and closes it.
void ServeFile(ResponseWriter& w, const Request& r, int fd, uint64_t size, std::optional<int64_t> mtime_s);

}  // namespace tavrel::httpserver
