// RTSP messages on the wire (RFC 2326): the requests the client writes and
// the parser of what a server sends back over one TCP connection, replies
// and interleaved binary frames ("$", channel, 16-bit length) mixed.
//
// The parser takes outside bytes: it never reads past the input, refuses
// header blocks over kMaxHeaderBytes or kMaxHeaders lines and bodies over
// kMaxBody, and throws tavrel::Error ("rtsp: bad reply: ...") on anything it
// cannot frame, after which the connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::provider::rtsp {

inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxBody = 64 * 1024;

// A reply, or a request that the server sent us (status 0, method set).
struct Message {
  int status = 0;
  std::string reason;
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), trimmed; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
  // The CSeq header as a number; -1 when missing or not a number.
  long CSeq() const;
};

// One interleaved frame; `data` points into the parser's input.
struct Interleaved {
  uint8_t channel = 0;
  std::span<const uint8_t> data;
};

struct Item {
  enum Kind { kNone, kMessage, kInterleaved } kind = kNone;
  Message message;
  Interleaved frame;
  size_t consumed = 0;  // bytes of the input this item took
};

// Parses the item at the front of `in`; kind kNone means more bytes are
// needed. Throws on bytes that cannot be an RTSP message or frame.
Item ParseItem(std::span<const uint8_t> in);

// A request: the request line, the headers in order, an empty line.
std::string FormatRequest(std::string_view method, std::string_view uri,
                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tavrel::provider::rtsp
