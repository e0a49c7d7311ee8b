#include "httpserver/wire.h"

#include <algorithm>
#include <cstdio>
#include <ostream>  // Beast's status header needs it

#include <boost/beast/http/status.hpp>

namespace tavrel::httpserver {
namespace {

namespace http = boost::beast::http;

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' && c != '"' &&
           c != '/' && c != '[' && c != ']' && c != '{' && c != '}' && c != '=' && c != '?' && c != '@' &&
           c != '<' && c != '>' && c != '\\';
  });
}

// Framing is the server's: a handler cannot set these.
bool ServerField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

std::string StatusLine(int status) {
  std::string reason(http::obsolete_reason(http::int_to_status(unsigned(status))));
  if (reason.empty() || reason.front() == '<') reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

}  // namespace

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string Head(int status, const Headers& headers, std::string_view framing, bool close) {
  std::string out = StatusLine(status);
  for (const auto& [name, value] : headers) {
    if (!ValidFieldName(name) || ServerField(name)) continue;
    out += name;
    out += ": ";
    for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  out += framing;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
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
