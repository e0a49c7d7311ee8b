#include "provider/rtsp/sdp.h"

#include <charconv>
#include <optional>

#include "base/error.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

[[noreturn]] void Bad(std::string_view what) { throw Error("rtsp: bad SDP: " + std::string(what)); }

template <class T>
std::optional<T> Num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Codecs of the static payload types (RFC 3551) that cameras send without rtpmap.
void StaticCodec(SdpCodec& c) {
  switch (c.payload_type) {
    case 0: c.name = "PCMU", c.clock_rate = 8000, c.channels = 1; break;
    case 8: c.name = "PCMA", c.clock_rate = 8000, c.channels = 1; break;
    case 14: c.name = "MPA", c.clock_rate = 90000; break;
    case 26: c.name = "JPEG", c.clock_rate = 90000; break;
    default: break;
  }
}

SdpCodec* FindCodec(SdpMedia& m, uint8_t pt) {
  for (SdpCodec& c : m.codecs)
    if (c.payload_type == pt) return &c;
  return nullptr;
}

// "96 H264/90000[/2]"
void Rtpmap(SdpMedia& m, std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) Bad("rtpmap");
  auto pt = Num<unsigned>(v.substr(0, sp));
  if (!pt || *pt > 127) Bad("rtpmap payload type");
  SdpCodec* c = FindCodec(m, static_cast<uint8_t>(*pt));
  if (!c) return;  // an rtpmap of a payload type the m= line does not list
  std::string_view enc = Trim(v.substr(sp + 1));
  size_t s1 = enc.find('/');
  c->name = Upper(enc.substr(0, s1));
  if (s1 == std::string_view::npos) return;
  std::string_view rest = enc.substr(s1 + 1);
  size_t s2 = rest.find('/');
  auto rate = Num<uint32_t>(rest.substr(0, s2));
  if (!rate) Bad("rtpmap clock rate");
  c->clock_rate = *rate;
  if (s2 != std::string_view::npos) {
    auto ch = Num<uint16_t>(rest.substr(s2 + 1));
    if (!ch) Bad("rtpmap channels");
    c->channels = *ch;
  }
}

void Fmtp(SdpMedia& m, std::string_view v) {
  size_t sp = v.find(' ');
  auto pt = Num<unsigned>(v.substr(0, sp));
  if (!pt || *pt > 127) return;  // cameras write odd fmtp lines; ignore them
  if (SdpCodec* c = FindCodec(m, static_cast<uint8_t>(*pt)))
    c->fmtp = sp == std::string_view::npos ? "" : std::string(Trim(v.substr(sp + 1)));
}

// "m=video 0 RTP/AVP 96 97"
SdpMedia MediaLine(std::string_view v) {
  SdpMedia m;
  std::vector<std::string_view> f;
  while (!v.empty()) {
    size_t sp = v.find(' ');
    if (sp != 0) f.push_back(v.substr(0, sp));
    v = sp == std::string_view::npos ? std::string_view{} : v.substr(sp + 1);
  }
  if (f.size() < 3) Bad("media line");
  m.kind = Lower(f[0]);
  for (size_t i = 3; i < f.size(); ++i) {
    auto pt = Num<unsigned>(f[i]);
    if (!pt || *pt > 127) continue;  // not RTP (e.g. "application ... TCP/..." formats)
    if (m.codecs.size() == kMaxSdpCodecs) Bad("too many codecs");
    SdpCodec c;
    c.payload_type = static_cast<uint8_t>(*pt);
    StaticCodec(c);
    m.codecs.push_back(std::move(c));
  }
  return m;
}

}  // namespace

Sdp ParseSdp(std::string_view text) {
  Sdp sdp;
  bool saw_version = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') Bad("line");
    const char type = line[0];
    const std::string_view v = line.substr(2);
    if (type == 'v') saw_version = true;
    if (type == 'm') {
      if (sdp.medias.size() == kMaxSdpMedias) Bad("too many medias");
      sdp.medias.push_back(MediaLine(v));
      continue;
    }
    if (type != 'a') continue;
    size_t colon = v.find(':');
    const std::string_view name = v.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view{} : Trim(v.substr(colon + 1));
    if (name == "control") {
      (sdp.medias.empty() ? sdp.control : sdp.medias.back().control) = std::string(value);
    } else if (!sdp.medias.empty() && name == "rtpmap") {
      Rtpmap(sdp.medias.back(), value);
    } else if (!sdp.medias.empty() && name == "fmtp") {
      Fmtp(sdp.medias.back(), value);
    }
  }
  if (!saw_version) Bad("no version line");
  return sdp;
}

std::string ResolveControl(std::string_view base, std::string_view control) {
  if (control.empty() || control == "*") return std::string(base);
  if (IContains(control.substr(0, 8), "rtsp://") || IContains(control.substr(0, 8), "rtsps://"))
    return std::string(control);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  if (control.starts_with('/')) control.remove_prefix(1);
  return out + std::string(control);
}

}  // namespace tavrel::provider::rtsp
