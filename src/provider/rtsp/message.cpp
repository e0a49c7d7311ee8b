#include "provider/rtsp/message.h"

#include <charconv>

#include "base/big_endian.h"
#include "base/error.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

[[noreturn]] void Bad(std::string_view what) { throw Error("rtsp: bad reply: " + std::string(what)); }

// Parses a decimal number that fills the whole text.
std::optional<long> Number(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void ParseStartLine(std::string_view line, Message& m) {
  if (line.starts_with("RTSP/")) {
    // "RTSP/1.0 200 OK"
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) Bad("status line");
    std::string_view rest = line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    auto code = Number(rest.substr(0, sp2));
    if (!code || *code < 100 || *code > 999) Bad("status code");
    m.status = static_cast<int>(*code);
    if (sp2 != std::string_view::npos) m.reason = Clip(rest.substr(sp2 + 1));
    return;
  }
  // A request from the server: "METHOD uri RTSP/1.0".
  size_t sp = line.find(' ');
  size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("RTSP/")) Bad("start line");
  m.method = std::string(line.substr(0, sp));
  m.uri = std::string(line.substr(sp + 1, sp2 - sp - 1));
  for (char c : m.method)
    if ((c < 'A' || c > 'Z') && c != '_') Bad("method");
}

}  // namespace

std::optional<std::string> Message::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Message::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

long Message::CSeq() const {
  auto v = Header("CSeq");
  if (!v) return -1;
  return Number(*v).value_or(-1);
}

Item ParseItem(std::span<const uint8_t> in) {
  Item item;
  if (in.empty()) return item;
  if (in[0] == '$') {
    if (in.size() < 4) return item;
    const size_t len = base::Get16(in.data() + 2);
    if (in.size() < 4 + len) return item;
    item.kind = Item::kInterleaved;
    item.frame.channel = in[1];
    item.frame.data = in.subspan(4, len);
    item.consumed = 4 + len;
    return item;
  }
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  // Find the end of the header block: an empty line (CRLF or bare LF).
  size_t pos = 0;
  size_t header_end = std::string_view::npos;
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (text.size() > kMaxHeaderBytes) Bad("header too large");
      return item;
    }
    if (nl >= kMaxHeaderBytes) Bad("header too large");
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) Bad("empty start line");
      header_end = pos;
      break;
    }
    if (lines.size() > kMaxHeaders) Bad("too many headers");
    lines.push_back(line);
  }
  Message& m = item.message;
  ParseStartLine(lines[0], m);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {  // folded continuation
      m.headers.back().second += " " + std::string(Trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) Bad("header line");
    m.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  size_t body = 0;
  if (auto cl = m.Header("Content-Length")) {
    auto n = Number(*cl);
    if (!n || *n < 0) Bad("content length");
    if (static_cast<size_t>(*n) > kMaxBody) Bad("body too large");
    body = static_cast<size_t>(*n);
  }
  if (text.size() - header_end < body) return Item{};
  m.body = std::string(text.substr(header_end, body));
  item.kind = Item::kMessage;
  item.consumed = header_end + body;
  return item;
}

std::string FormatRequest(std::string_view method, std::string_view uri,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  out.append(method).append(" ").append(uri).append(" RTSP/1.0\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace tavrel::provider::rtsp
