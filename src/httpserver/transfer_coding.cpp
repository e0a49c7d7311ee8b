#include "httpserver/transfer_coding.h"

#include <string_view>

namespace tavrel::httpserver {
namespace {

// Optional white space around list elements is space and tab only.
std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

TransferCoding ReadTransferCoding(const Headers& headers, unsigned version) {
  bool present = false;
  size_t codings = 0;
  size_t chunked_at = 0;  // 1-based position of the first "chunked"; 0: none
  bool last_is_chunked = false;
  for (const auto& [name, value] : headers) {
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = value;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view element = TrimOws(rest.substr(0, comma));
      if (!element.empty()) {
        ++codings;
        last_is_chunked = EqualFold(element, "chunked");
        if (last_is_chunked && chunked_at == 0) chunked_at = codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return TransferCoding::kNone;
  // RFC 9112 6.1: HTTP/1.0 has no transfer codings, and a body whose last
  // coding is not chunked, or that is chunked twice, has no knowable end.
  if (version < 11 || !last_is_chunked || chunked_at != codings) return TransferCoding::kInvalid;
  // RFC 9112 6.1: a coding the server does not understand gets 501.
  return codings == 1 ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

}  // namespace tavrel::httpserver
