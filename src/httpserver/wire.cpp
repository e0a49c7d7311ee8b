#include "httpserver/wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ostream>  // Beast's status header needs it

#include <boost/beast/http/status.hpp>

namespace tavrel::httpserver {
namespace {

namespace http = boost::beast::http;

// The characters of a field name (a token): one look-up each, for every
// field of every reply.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> ok{};
  for (int c = 0x21; c < 0x7f; ++c) ok[size_t(c)] = true;
  for (unsigned char c : std::string_view("():,;\"/[]{}=?@<>\\")) ok[c] = false;
  return ok;
}();

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return kTokenChars[c]; });
}

// A lambda, so that the search over every reply's field values inlines it.
constexpr auto LineBreakOrNul = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };

// Framing is the server's: a handler cannot set these.
bool ServerField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

void AppendStatusLine(std::string& out, int status) {
  auto text = http::obsolete_reason(http::int_to_status(unsigned(status)));
  std::string_view reason(text.data(), text.size());
  if (reason.empty() || reason.front() == '<') reason = "Status";
  char code[16];
  auto end = std::to_chars(code, code + sizeof code, status).ptr;
  out += "HTTP/1.1 ";
  out.append(code, end);
  out += ' ';
  out += reason;
  out += "\r\n";
}

}  // namespace

bool SendableField(std::string_view name) { return ValidFieldName(name) && !ServerField(name); }

void AppendFieldValue(std::string& out, std::string_view value) {
  if (std::none_of(value.begin(), value.end(), LineBreakOrNul)) {
    out += value;
  } else {
    for (char c : value) out += LineBreakOrNul(c) ? ' ' : c;
  }
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void AppendHead(std::string& out, int status, const Headers& headers, std::string_view framing, bool close) {
  AppendStatusLine(out, status);
  for (const auto& [name, value] : headers) {
    if (!SendableField(name)) continue;
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  }
  out += framing;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

std::string Head(int status, const Headers& headers, std::string_view framing, bool close) {
  std::string out;
  out.reserve(256);
  AppendHead(out, status, headers, framing, close);
  return out;
}

std::string_view LengthLine(uint64_t n, char (&buf)[40]) {
  constexpr std::string_view kName = "Content-Length: ";
  char* p = std::copy(kName.begin(), kName.end(), buf);
  p = std::to_chars(p, buf + sizeof buf - 2, n).ptr;
  *p++ = '\r';
  *p++ = '\n';
  return {buf, size_t(p - buf)};
}

std::string Chunk(std::string_view data) {
  if (data.empty()) return "";
  char size[20];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, size_t(n));
  out += data;
  out += "\r\n";
  return out;
}

}  // namespace tavrel::httpserver
