#include "live/scrub.h"

#include <arpa/inet.h>

#include <charconv>
#include <regex>

namespace tavrel::live {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Alternatives tried in this order at each position; the groups tell which
// one matched and what of it stays.
const std::regex& SecretPattern() {
  static const std::regex re(
      R"re((xiaomi://[^\s?]*\?)[^\s]*)re"                                                               // 1: query of a xiaomi URL
      R"re(|([a-z0-9_]*(?:client_private|client_public|device_public|sign|password|token|key)=)[^&\s"]+)re"  // 2: name=value
      R"re(|("[a-z0-9_]*(?:client_private|client_public|device_public|sign|password|token|key)"\s*:\s*)"(?:[^"\\]|\\.)*")re"  // 3: JSON
      R"re(|((?:proxy-)?authorization\s*:\s*)[^\r\n]+)re"                                               // 4: header
      R"re(|([a-z][a-z0-9+.\-]*://)[^/\s@]+@)re",                                                      // 5: user information
      std::regex::icase | std::regex::optimize);
  return re;
}

bool ValidIpv4(std::string_view s) {
  int parts = 0;
  while (!s.empty()) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    int v = -1;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size() || v > 255 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    if (dot != std::string_view::npos && s.empty()) return false;
  }
  return parts == 4;
}

bool ValidIpv6(std::string_view s) {
  if (const size_t zone = s.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == s.size()) return false;
    s = s.substr(0, zone);
  }
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool ValidIp(std::string_view s) { return ValidIpv4(s) || ValidIpv6(s); }

bool ValidPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "[v6]:port" (the form an address with a port takes).
bool Ipv6WithPort(std::string_view s) {
  if (s.empty() || s[0] != '[') return false;
  const size_t close = s.find("]:");
  return close != std::string_view::npos && ValidPort(s.substr(close + 2)) && ValidIpv6(s.substr(1, close - 1));
}

template <typename Keep>
std::string ReplaceMatches(std::string_view text, const std::regex& re, Keep keep) {
  std::string out;
  auto begin = std::cregex_iterator(text.data(), text.data() + text.size(), re);
  const char* last = text.data();
  for (auto it = begin; it != std::cregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    out += keep(m);
    last = m[0].second;
  }
  out.append(last, text.data() + text.size());
  return out;
}

}  // namespace

std::string Scrub(std::string_view text) {
  return ReplaceMatches(text, SecretPattern(), [](const std::cmatch& m) {
    if (m[1].matched) return m[1].str() + std::string(kRedacted);
    if (m[2].matched) return m[2].str() + std::string(kRedacted);
    if (m[3].matched) return m[3].str() + "\"" + std::string(kRedacted) + "\"";
    if (m[4].matched) return m[4].str() + std::string(kRedacted);
    return m[5].str() + std::string(kRedacted) + "@";
  });
}

std::string Scrub(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Scrub(e.what());
  } catch (...) {
    return "unknown error";
  }
}

std::string RedactAddrs(std::string_view text) {
  static const std::regex v4(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(:\d{1,5})?)");
  static const std::regex v6(R"(\[?[0-9a-fA-F]{0,4}(?::[0-9a-fA-F]{0,4}){2,7}(?:%[A-Za-z0-9_.\-]+)?\]?(?::\d{1,5})?)");
  const std::string once = ReplaceMatches(text, v4, [](const std::cmatch& m) {
    const std::string s = m[0].str();
    return ValidIpv4(std::string_view(s).substr(0, s.find(':'))) ? std::string("[address]") : s;
  });
  return ReplaceMatches(once, v6, [](const std::cmatch& m) {
    std::string_view s(m[0].first, size_t(m[0].length()));
    if (Ipv6WithPort(s)) return std::string("[address]");
    std::string_view bare = s;
    if (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    if (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    return ValidIp(bare) ? std::string("[address]") : std::string(s);
  });
}

std::string CleanError(const std::exception_ptr& error) { return RedactAddrs(Scrub(error)); }

}  // namespace tavrel::live
