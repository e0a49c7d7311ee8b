#include "httpserver/multipart.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/text.h"

namespace tavrel::httpserver {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsTokenChar(char c) {
  // RFC 9110 5.6.2 tchar.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// RFC 2046 5.1.1 bchars; the last may not be a space.
bool IsBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char c : b) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("'()+_,-./:=? ", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Calls f(name, value) for each "; name=value" parameter of rest (the text
// after the media type or disposition word); values are tokens or quoted
// strings, taken as they stand between the quotes. False when malformed or
// when f refuses one.
bool ForEachParam(std::string_view rest, const std::function<bool(std::string_view, std::string_view)>& f) {
  for (;;) {
    rest = SkipSpace(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest = SkipSpace(rest.substr(1));
    if (rest.empty()) return true;  // a trailing ";" is common and harmless
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = base::Trim(rest.substr(0, eq));
    if (!IsToken(name)) return false;
    rest = SkipSpace(rest.substr(eq + 1));
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      const size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return false;
      value = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      value = rest.substr(0, end);
      if (value.empty()) return false;
      rest.remove_prefix(end);
    }
    if (!f(name, value)) return false;
  }
}

std::string_view MediaType(std::string_view content_type) {
  return base::Trim(content_type.substr(0, content_type.find(';')));
}

// One header block's lines: Content-Disposition (form-data with a name)
// and Content-Type are read, others ignored. False when malformed.
bool ReadHead(std::string_view head, FormPart& part) {
  bool disposition = false, type = false;
  size_t lines = 0;
  while (!head.empty()) {
    const size_t end = head.find(kCrlf);
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    if (++lines > kMaxPartHeaderLines || line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return false;
    }
    const size_t colon = line.find(':');
    // A folded or nameless line is not a header field (RFC 7578 4.8 and
    // RFC 9112 5.2 refuse obsolete folding).
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    const std::string_view field = line.substr(0, colon), value = base::Trim(line.substr(colon + 1));
    if (base::EqualFold(field, "Content-Disposition")) {
      if (disposition) return false;
      disposition = true;
      const size_t semi = value.find(';');
      if (!base::EqualFold(base::Trim(value.substr(0, semi)), "form-data")) return false;
      bool named = false, filed = false;
      const bool ok = ForEachParam(semi == std::string_view::npos ? std::string_view{} : value.substr(semi),
                                   [&](std::string_view n, std::string_view v) {
                                     if (base::EqualFold(n, "name")) {
                                       if (named) return false;
                                       named = true;
                                       part.name = v;
                                     } else if (base::EqualFold(n, "filename")) {
                                       if (filed) return false;
                                       filed = true;
                                       part.filename = v;
                                     }
                                     return true;
                                   });
      if (!ok || !named || part.name.empty()) return false;
    } else if (base::EqualFold(field, "Content-Type")) {
      if (type) return false;
      type = true;
      part.content_type = value;
    }
  }
  return disposition;
}

}  // namespace

bool IsFormData(std::string_view content_type) {
  return base::EqualFold(MediaType(content_type), "multipart/form-data");
}

std::optional<std::string_view> FormBoundary(std::string_view content_type) {
  if (!IsFormData(content_type)) return std::nullopt;
  const size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> boundary;
  const bool ok = ForEachParam(content_type.substr(semi), [&](std::string_view n, std::string_view v) {
    if (!base::EqualFold(n, "boundary")) return true;
    if (boundary) return false;
    boundary = v;
    return true;
  });
  if (!ok || !boundary || !IsBoundary(*boundary)) return std::nullopt;
  return boundary;
}

FormReader::FormReader(std::string_view body, std::string_view boundary, bool cut)
    : body_(body),
      boundary_(boundary),
      cut_(cut),
      delimiter_("\r\n--" + std::string(boundary)),
      searcher_(delimiter_.begin(), delimiter_.end()) {
  if (!IsBoundary(boundary)) done_ = FormStatus::kMalformed;
}

size_t FormReader::FindDelimiter(size_t from) const {
  if (from >= body_.size()) return std::string_view::npos;
  // Boyer-Moore-Horspool on the whole delimiter skips most of a 10 MiB
  // part's bytes instead of looking at each.
  const auto hit = std::search(body_.begin() + long(from), body_.end(), searcher_);
  return hit == body_.end() ? std::string_view::npos : size_t(hit - body_.begin());
}

FormStatus FormReader::Next(FormPart& part) {
  if (done_) return *done_;
  part = FormPart{};
  const FormStatus short_end = cut_ ? FormStatus::kCut : FormStatus::kMalformed;
  if (!started_) {
    // The first delimiter may open the body without its CRLF; a preamble
    // before it is ignored (RFC 2046 5.1.1).
    size_t at = 0;
    if (!body_.starts_with("--") || !body_.substr(2).starts_with(boundary_)) {
      at = FindDelimiter(0);
      if (at == std::string_view::npos) return Fail(short_end);
      at += 2;
    }
    pos_ = at;
    started_ = true;
  }
  // pos_ is at "--" boundary.
  size_t p = pos_ + 2 + boundary_.size();
  if (p + 2 > body_.size()) return Fail(short_end);
  if (body_.substr(p, 2) == "--") return Fail(FormStatus::kEnd);
  while (p < body_.size() && (body_[p] == ' ' || body_[p] == '\t')) ++p;  // transport padding
  if (p + 2 > body_.size()) return Fail(short_end);
  if (body_.substr(p, 2) != kCrlf) return Fail(FormStatus::kMalformed);
  p += 2;
  // The head ends at the first empty line, within kMaxPartHead.
  const std::string_view window = body_.substr(p, kMaxPartHead + 4);
  size_t head_end = std::string_view::npos;
  if (window.starts_with(kCrlf)) {
    head_end = 0;  // no header lines at all
  } else if (const size_t e = window.find("\r\n\r\n"); e != std::string_view::npos) {
    head_end = e + 2;
  }
  if (head_end == std::string_view::npos) {
    const bool at_end = p + window.size() == body_.size() && window.size() <= kMaxPartHead + 3;
    return Fail(at_end ? short_end : FormStatus::kMalformed);
  }
  if (!ReadHead(body_.substr(p, head_end == 0 ? 0 : head_end - 2), part)) return Fail(FormStatus::kMalformed);
  const size_t start = p + head_end + 2;
  const size_t delim = FindDelimiter(start);
  if (delim == std::string_view::npos) {
    part.body = body_.substr(std::min(start, body_.size()));
    return Fail(short_end);
  }
  part.body = body_.substr(start, delim - start);
  pos_ = delim + 2;
  return FormStatus::kPart;
}

}  // namespace tavrel::httpserver
