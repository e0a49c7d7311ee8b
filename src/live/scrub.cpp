#include "live/scrub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tavrel::live {
namespace {

// Error texts are scanned by hand, one pass, each character looked at a
// bounded number of times: camera-chosen text (codec names, server replies)
// lands in them, and a backtracking matcher was quadratic and recursive.

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kAddress = "[address]";
constexpr std::string_view kCut = " [cut]";

constexpr std::array<std::string_view, 8> kSecretNames = {"client_private", "client_public", "device_public", "sign",
                                                         "password",       "token",         "key",           "ssecurity"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Character classes, looked up once per character on the hot path.
enum : uint8_t { kSpace = 1, kAlpha = 2, kDigit = 4, kHex = 8, kNameExtra = 16, kSchemeExtra = 32 };
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[uint8_t(c)] |= kSpace;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kAlpha, t[c - 'a' + 'A'] |= kAlpha;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex, t[c - 'a' + 'A'] |= kHex;
  t[uint8_t('_')] |= kNameExtra;
  for (char c : {'+', '.', '-'}) t[uint8_t(c)] |= kSchemeExtra;
  return t;
}();
bool Is(char c, uint8_t classes) { return (kClasses[uint8_t(c)] & classes) != 0; }

bool IsSpace(char c) { return Is(c, kSpace); }
bool IsAlpha(char c) { return Is(c, kAlpha); }
bool IsDigit(char c) { return Is(c, kDigit); }
bool IsHex(char c) { return Is(c, kHex); }
bool IsNameChar(char c) { return Is(c, kAlpha | kDigit | kNameExtra); }
bool IsSchemeChar(char c) { return Is(c, kAlpha | kDigit | kSchemeExtra); }
bool IsUserInfoChar(char c) { return c != '/' && c != '@' && !IsSpace(c); }
bool IsQueryLead(char c) { return c != '?' && !IsSpace(c); }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (Lower(text[at + k]) != word[k]) return false;
  return true;
}

bool EndsWithSecretName(std::string_view name) {
  for (std::string_view key : kSecretNames)
    if (name.size() >= key.size() && StartsWithNoCase(name, name.size() - key.size(), key)) return true;
  return false;
}

// The end of the run of `Pred` characters that starts at or before `at`:
// every position inside one run shares its end, so the end (and what the
// caller derives from it alone) is computed once per run however many
// positions ask.
template <bool (*Pred)(char)>
class RunEnds {
 public:
  explicit RunEnds(std::string_view text) : text_(text) {}
  // The run's end; `derived` is then the value cached for this run (or
  // fresh: the caller sets it).
  size_t From(size_t at, bool& fresh) {
    fresh = !(at >= from_ && at < to_);
    if (!fresh) return to_;
    size_t end = at;
    while (end < text_.size() && Pred(text_[end])) ++end;
    from_ = at;
    to_ = end;
    return end;
  }
  size_t From(size_t at) {
    bool fresh;
    return From(at, fresh);
  }
  int derived = 0;

 private:
  std::string_view text_;
  size_t from_ = 0, to_ = 0;
};

class SecretScanner {
 public:
  // cut: the text was cut short, so a URL's user information may run to
  // its end without the "@" that would show it.
  SecretScanner(std::string_view text, bool cut)
      : text_(text), cut_(cut), names_(text), json_names_(text), schemes_(text), users_(text), queries_(text) {}

  std::string Run() {
    size_t i = 0;
    while (i < text_.size()) {
      const size_t next = Try(i);
      i = next == i ? NextStart(i) : next;
    }
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Replaces the text from `at` to `end` by `keep` + `with`; returns `end`.
  size_t Replace(size_t at, size_t keep, size_t end, std::string_view with, std::string_view suffix = {}) {
    out_.append(text_.substr(copied_, at + keep - copied_));
    out_.append(with);
    out_.append(suffix);
    copied_ = end;
    return end;
  }

  // The forms, tried in this order at each position; the position after the
  // replaced text, or `i` when none matches here.
  size_t Try(size_t i) {
    const char c = Lower(text_[i]);
    if (c == 'x') {
      if (size_t n = XiaomiQuery(i)) return n;
    }
    if (IsNameChar(c)) {
      if (size_t n = NameValue(i)) return n;
    }
    if (c == '"') {
      if (size_t n = JsonValue(i)) return n;
    }
    if (c == 'a' || c == 'p') {
      if (size_t n = AuthorizationHeader(i)) return n;
    }
    if (IsAlpha(c)) {
      if (size_t n = UserInfo(i)) return n;
    }
    return i;
  }

  // The next position where a form may start, after none did at `i`. Inside
  // a run of name characters every position shares the run's verdicts for
  // the name=value and scheme forms; the literal forms can only start where
  // their word ends the run ("xiaomi" before "://", "authorization" before
  // white space or ":", "proxy" before "-").
  size_t NextStart(size_t i) {
    if (!IsNameChar(text_[i])) return i + 1;
    const size_t name_end = names_.From(i);
    // UserInfo ran for a letter: its run's verdict holds up to the run's end.
    const size_t limit = IsAlpha(text_[i]) ? std::min(name_end, schemes_.From(i)) : i + 1;
    size_t next = limit;
    for (size_t back : {size_t(13), size_t(6), size_t(5)})
      if (name_end >= back && name_end - back > i && name_end - back < next) next = name_end - back;
    return next;
  }

  // "xiaomi://host/path?" then the query up to white space.
  size_t XiaomiQuery(size_t i) {
    constexpr std::string_view kScheme = "xiaomi://";
    if (!StartsWithNoCase(text_, i, kScheme)) return 0;
    const size_t q = queries_.From(i + kScheme.size());
    if (q == text_.size() || text_[q] != '?') return 0;
    size_t end = q + 1;
    while (end < text_.size() && !IsSpace(text_[end])) ++end;
    return Replace(i, q + 1 - i, end, kRedacted);
  }

  // "<...secret name>=value", the value up to "&", white space or '"'.
  size_t NameValue(size_t i) {
    bool fresh;
    const size_t eq = names_.From(i, fresh);
    // Whether a run ends in "=" after a secret name does not depend on
    // where in the run the name starts (the leftmost start is tried first).
    if (fresh) names_.derived = eq + 1 < text_.size() && text_[eq] == '=' && EndsWithSecretName(text_.substr(i, eq - i));
    if (!names_.derived) return 0;
    size_t end = eq + 1;
    while (end < text_.size() && text_[end] != '&' && text_[end] != '"' && !IsSpace(text_[end])) ++end;
    if (end == eq + 1) return 0;
    return Replace(i, eq + 1 - i, end, kRedacted);
  }

  // "\"<...secret name>\" : \"value\"" (JSON), the value a JSON string.
  size_t JsonValue(size_t i) {
    const size_t close = json_names_.From(i + 1);
    if (close >= text_.size() || text_[close] != '"' || !EndsWithSecretName(text_.substr(i + 1, close - i - 1))) return 0;
    size_t k = close + 1;
    while (k < text_.size() && IsSpace(text_[k])) ++k;
    if (k >= text_.size() || text_[k] != ':') return 0;
    ++k;
    while (k < text_.size() && IsSpace(text_[k])) ++k;
    if (k >= text_.size() || text_[k] != '"') return 0;
    const size_t end = JsonStringEnd(k + 1);
    // A value that runs to the end of the text (cut, or sent cut) is a
    // value all the same.
    if (end == text_.size() + 1) return Replace(i, k - i, text_.size(), "\"", kRedacted);
    if (end == 0) return 0;
    return Replace(i, k - i, end, "\"", std::string(kRedacted) + "\"");
  }

  // The position after the closing quote of a JSON string body starting at
  // `from`; the text's size plus one when the body runs to the end of the
  // text; 0 when an escape is cut by a line end.
  size_t JsonStringEnd(size_t from) {
    // A body that starts inside a span already found unclosed is parsed in
    // step with that earlier try (a body starts after a bare quote, which
    // an earlier parse either ended at or read as an escaped character), so
    // it ends the same way: unclosed.
    if (from < unclosed_until_) return 0;
    size_t k = from;
    while (k < text_.size()) {
      const char ch = text_[k];
      if (ch == '"') return k + 1;
      if (ch == '\\') {
        if (k + 1 >= text_.size()) break;
        if (text_[k + 1] == '\n' || text_[k + 1] == '\r') {
          unclosed_until_ = k + 1;
          return 0;
        }
        k += 2;
        continue;
      }
      ++k;
    }
    return text_.size() + 1;
  }

  // "Authorization:" or "Proxy-Authorization:" then the rest of the line.
  // White space around the colon may span lines: a value folded onto the
  // next line is redacted too.
  size_t AuthorizationHeader(size_t i) {
    size_t k = i;
    if (StartsWithNoCase(text_, k, "proxy-")) k += 6;
    if (!StartsWithNoCase(text_, k, "authorization")) return 0;
    k += 13;
    while (k < text_.size() && IsSpace(text_[k])) ++k;
    if (k >= text_.size() || text_[k] != ':') return 0;
    const size_t colon = k;
    ++k;
    while (k < text_.size() && IsSpace(text_[k])) ++k;
    if (k == text_.size()) {
      // Only white space is left: its last character off a line end is the value.
      while (k > colon + 1 && (text_[k - 1] == '\r' || text_[k - 1] == '\n')) --k;
      if (k == colon + 1) return 0;
      --k;
    }
    size_t end = k;
    while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n') ++end;
    return Replace(i, k - i, end, kRedacted);
  }

  // "scheme://user:password@": the user information.
  size_t UserInfo(size_t i) {
    bool fresh;
    const size_t colon = schemes_.From(i, fresh);
    if (fresh) {
      schemes_.derived = 0;
      if (StartsWithNoCase(text_, colon, "://")) {
        const size_t at = users_.From(colon + 3);
        if (at != colon + 3 && at < text_.size() && text_[at] == '@') schemes_.derived = 1;
        // Cut before its "@", user information cannot be told from a host:
        // it goes.
        if (at != colon + 3 && at == text_.size() && cut_) schemes_.derived = 2;
      }
    }
    if (!schemes_.derived) return 0;
    const size_t at = users_.From(colon + 3);
    if (schemes_.derived == 2) return Replace(i, colon + 3 - i, at, kRedacted);
    return Replace(i, colon + 3 - i, at + 1, kRedacted, "@");
  }

  std::string_view text_;
  const bool cut_;
  std::string out_;
  size_t copied_ = 0;
  size_t unclosed_until_ = 0;
  RunEnds<IsNameChar> names_;
  RunEnds<IsNameChar> json_names_;
  RunEnds<IsSchemeChar> schemes_;
  RunEnds<IsUserInfoChar> users_;
  RunEnds<IsQueryLead> queries_;
};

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
  if (s.size() > INET6_ADDRSTRLEN) return false;
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

bool ValidPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Counts up to `max` characters of `pred` from `at`.
template <typename Pred>
size_t Span(std::string_view text, size_t at, size_t max, Pred pred) {
  size_t n = 0;
  while (at + n < text.size() && n < max && pred(text[at + n])) ++n;
  return n;
}

// Digits, then an optional ":" and a port of up to 5 digits.
size_t WithPort(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == ':') {
    if (const size_t port = Span(text, at + 1, 5, IsDigit)) return at + 1 + port;
  }
  return at;
}

// A dotted quad of 1-3 digit groups with an optional port, from `at`; the
// end, or 0 when there is none here.
size_t Ipv4Candidate(std::string_view text, size_t at) {
  size_t k = at;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (k >= text.size() || text[k] != '.') return 0;
      ++k;
    }
    const size_t digits = Span(text, k, 3, IsDigit);
    if (digits == 0) return 0;
    k += digits;
  }
  return WithPort(text, k);
}

// Zone ids are interface names or numbers: far shorter than this.
constexpr size_t kMaxZone = 64;

// "[", hex groups joined by 2 to 7 colons, "%zone", "]" and ":port", each
// optional as shown; the end, or 0 when there is none here.
size_t Ipv6Candidate(std::string_view text, size_t at) {
  size_t k = at;
  if (k < text.size() && text[k] == '[') ++k;
  k += Span(text, k, 4, IsHex);
  int colons = 0;
  while (colons < 7 && k < text.size() && text[k] == ':') {
    ++colons;
    ++k;
    k += Span(text, k, 4, IsHex);
  }
  if (colons < 2) return 0;
  if (k < text.size() && text[k] == '%') {
    const size_t zone = Span(text, k + 1, kMaxZone, [](char c) { return IsNameChar(c) || c == '.' || c == '-'; });
    if (zone > 0) k += 1 + zone;
  }
  if (k < text.size() && text[k] == ']') ++k;
  return WithPort(text, k);
}

bool IsIpv6Address(std::string_view s) {
  // "[v6]:port"
  if (!s.empty() && s[0] == '[') {
    if (const size_t close = s.find("]:"); close != std::string_view::npos)
      if (ValidPort(s.substr(close + 2)) && ValidIpv6(s.substr(1, close - 1))) return true;
  }
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return ValidIpv4(s) || ValidIpv6(s);
}

// Replaces every candidate that `valid` accepts; a refused candidate is kept
// whole and the scan goes on after it.
template <typename Candidate, typename Valid>
std::string ReplaceAddresses(std::string_view text, Candidate candidate, Valid valid) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = candidate(text, i);
    if (end == 0) {
      ++i;
      continue;
    }
    if (valid(text.substr(i, end - i))) {
      out.append(text.substr(copied, i - copied));
      out.append(kAddress);
      copied = end;
    }
    i = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view CapForScrub(std::string_view text, size_t max_len, bool& cut) {
  cut = text.size() > max_len;
  if (!cut) return text;
  size_t n = max_len;
  // Never end inside a UTF-8 sequence.
  for (int back = 0; back < 3 && n > 0 && (uint8_t(text[n]) & 0xc0) == 0x80; ++back) --n;
  return text.substr(0, n);
}

}  // namespace

std::string Scrub(std::string_view text, size_t max_len) {
  bool cut = false;
  const std::string_view scanned = CapForScrub(text, max_len, cut);
  std::string out = SecretScanner(scanned, cut).Run();
  if (cut) out += kCut;
  return out;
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
  const std::string once = ReplaceAddresses(text, Ipv4Candidate, [](std::string_view s) {
    return ValidIpv4(s.substr(0, s.find(':')));
  });
  return ReplaceAddresses(once, Ipv6Candidate, IsIpv6Address);
}

std::string CleanError(const std::exception_ptr& error) { return RedactAddrs(Scrub(error)); }

}  // namespace tavrel::live
