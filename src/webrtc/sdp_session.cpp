#include "webrtc/sdp_session.h"

#include <charconv>

namespace tavrel::webrtc {
namespace {

[[noreturn]] void Invalid() { throw tavrel::Error::Detailed(kSdpInvalid, "", "sdp"); }

std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

SdpMedia ParseMediaLine(std::string_view value) {
  auto parts = SplitSpaces(value);
  if (parts.size() < 3) Invalid();
  SdpMedia m;
  m.kind = std::string(parts[0]);
  std::string_view port = parts[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
  unsigned value_port = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value_port);
  if (ec != std::errc() || end != port.data() + port.size() || value_port > 65535) Invalid();
  m.port = static_cast<uint16_t>(value_port);
  m.proto = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
  return m;
}

void AppendAttributes(std::string& out, const SdpAttributes& attrs) {
  for (const auto& a : attrs.list) {
    out.append("a=").append(a.name);
    if (a.has_value) out.append(":").append(a.value);
    out.append("\r\n");
  }
}

}  // namespace

std::optional<std::string_view> SdpAttributes::Get(std::string_view name) const {
  for (const auto& a : list) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> SdpAttributes::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& a : list) {
    if (a.name == name) out.push_back(a.value);
  }
  return out;
}

bool SdpAttributes::Has(std::string_view name) const { return Get(name).has_value(); }

void SdpAttributes::Add(std::string name, std::string value) {
  list.push_back({std::move(name), std::move(value), true});
}

void SdpAttributes::AddFlag(std::string name) { list.push_back({std::move(name), {}, false}); }

std::string SdpMedia::Mid() const { return std::string(attributes.Get("mid").value_or("")); }

SdpSession SdpSession::Parse(std::string_view text) {
  SdpSession s;
  SdpMedia* current = nullptr;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') Invalid();
    for (char c : line) {
      if (c == '\0' || c == '\r') Invalid();
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (type != 'v' || value != "0") Invalid();
      first = false;
    }
    if (type == 'm') {
      s.media.push_back(ParseMediaLine(value));
      current = &s.media.back();
    } else if (type == 'a') {
      SdpAttributes& attrs = current ? current->attributes : s.attributes;
      size_t colon = value.find(':');
      if (colon == 0 || value.empty()) Invalid();
      if (colon == std::string_view::npos) {
        attrs.AddFlag(std::string(value));
      } else {
        attrs.Add(std::string(value.substr(0, colon)), std::string(value.substr(colon + 1)));
      }
    } else {
      (current ? current->lines : s.lines).emplace_back(line);
    }
  }
  if (first) Invalid();
  return s;
}

std::string SdpSession::Write() const {
  std::string out;
  for (const auto& l : lines) out.append(l).append("\r\n");
  AppendAttributes(out, attributes);
  for (const auto& m : media) {
    out.append("m=").append(m.kind).append(" ").append(std::to_string(m.port)).append(" ").append(m.proto);
    for (const auto& f : m.formats) out.append(" ").append(f);
    out.append("\r\n");
    for (const auto& l : m.lines) out.append(l).append("\r\n");
    AppendAttributes(out, m.attributes);
  }
  return out;
}

std::vector<std::string> SdpSession::BundleMids() const {
  for (auto group : attributes.All("group")) {
    auto words = SplitSpaces(group);
    if (!words.empty() && words.front() == "BUNDLE") return {words.begin() + 1, words.end()};
  }
  return {};
}

SdpSession ParseOffer(std::string_view text) {
  if (text.size() > kMaxOfferSize) throw tavrel::Error::Detailed(kSdpTooLarge, "", "sdp");
  SdpSession s = SdpSession::Parse(text);
  if (s.media.empty() || s.media.size() > kMaxOfferMedia) throw tavrel::Error::Detailed(kSdpMediaCount, "", "sdp");
  return s;
}

}  // namespace tavrel::webrtc
