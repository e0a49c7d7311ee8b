#include "webrtc/rtp_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/text.h"
#include "codec/sprop.h"

namespace tavrel::webrtc {
namespace {

std::optional<uint32_t> Number(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

using base::Trim;
using codec::FmtpParameter;

// "<payload type> <rest>" of rtpmap, fmtp and rtcp-fb values.
std::optional<std::pair<std::string_view, std::string_view>> SplitFormat(std::string_view value) {
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{value.substr(0, space), Trim(value.substr(space + 1))};
}

bool H264Matches(const RtpCodec& ours, const RtpCodec& offered) {
  if (auto mode = FmtpParameter(ours.fmtp, "packetization-mode")) {
    if (FmtpParameter(offered.fmtp, "packetization-mode").value_or("0") != *mode) return false;
  }
  if (auto ours_profile = FmtpParameter(ours.fmtp, "profile-level-id")) {
    // RFC 6184 §8.1: absent means Baseline level 1.0.
    std::string_view theirs = FmtpParameter(offered.fmtp, "profile-level-id").value_or("42000a");
    if (ours_profile->size() != 6 || theirs.size() != 6 ||
        !base::EqualFold(ours_profile->substr(0, 4), theirs.substr(0, 4))) {
      return false;
    }
  }
  return true;
}

// The profile_idc and constraint flags of an H.264 profile-level-id, in
// lower case; RFC 6184 §8.1: absent means Baseline level 1.0.
std::string H264Profile(const RtpCodec& c) {
  const std::string id = base::Lower(FmtpParameter(c.fmtp, "profile-level-id").value_or("42000a"));
  if (id.size() != 6) return "";
  return id.substr(0, 4);
}

const std::vector<std::string> kVideoFeedback = {"nack", "nack pli", "ccm fir", "goog-remb"};

}  // namespace

std::string_view MediaKindName(MediaKind kind) { return kind == MediaKind::kAudio ? "audio" : "video"; }

std::optional<MediaKind> ParseMediaKind(std::string_view name) {
  if (name == "audio") return MediaKind::kAudio;
  if (name == "video") return MediaKind::kVideo;
  return std::nullopt;
}

MediaKind RtpCodec::kind() const { return mime.starts_with("audio/") ? MediaKind::kAudio : MediaKind::kVideo; }

std::string_view RtpCodec::name() const {
  std::string_view m = mime;
  size_t slash = m.find('/');
  return slash == std::string_view::npos ? m : m.substr(slash + 1);
}

bool RtpCodec::Matches(const RtpCodec& offered) const {
  if (kind() != offered.kind() || !base::EqualFold(name(), offered.name()) || clock_rate != offered.clock_rate) {
    return false;
  }
  if (kind() == MediaKind::kAudio && std::max<uint16_t>(channels, 1) != std::max<uint16_t>(offered.channels, 1)) {
    return false;
  }
  if (base::EqualFold(name(), "H264")) return H264Matches(*this, offered);
  return true;
}

std::vector<OfferedCodec> ReadOfferedCodecs(const SdpMedia& media) {
  auto kind = ParseMediaKind(media.kind);
  if (!kind) return {};
  std::map<std::string_view, RtpCodec> by_type;
  for (auto value : media.attributes.All("rtpmap")) {
    auto parts = SplitFormat(value);
    if (!parts) continue;
    // "<name>/<clock rate>[/<channels>]"
    std::string_view enc = parts->second;
    size_t s1 = enc.find('/');
    if (s1 == std::string_view::npos || s1 == 0) continue;
    std::string_view rest = enc.substr(s1 + 1);
    size_t s2 = rest.find('/');
    auto rate = Number(rest.substr(0, s2));
    std::optional<uint32_t> channels = s2 == std::string_view::npos ? std::optional<uint32_t>(0) : Number(rest.substr(s2 + 1));
    if (!rate || *rate == 0 || !channels || *channels > 255) continue;
    RtpCodec c;
    c.mime = std::string(MediaKindName(*kind)) + "/" + std::string(enc.substr(0, s1));
    c.clock_rate = *rate;
    c.channels = static_cast<uint16_t>(*channels);
    by_type[parts->first] = std::move(c);
  }
  for (auto value : media.attributes.All("fmtp")) {
    auto parts = SplitFormat(value);
    if (parts && by_type.contains(parts->first)) by_type[parts->first].fmtp = std::string(parts->second);
  }
  for (auto value : media.attributes.All("rtcp-fb")) {
    auto parts = SplitFormat(value);
    if (!parts) continue;
    for (auto& [pt, c] : by_type) {
      if (parts->first == "*" || parts->first == pt) c.feedback.emplace_back(parts->second);
    }
  }
  std::vector<OfferedCodec> out;
  for (const auto& format : media.formats) {
    auto pt = Number(format);
    if (!pt || *pt > 127) continue;
    auto it = by_type.find(format);
    if (it != by_type.end()) {
      out.push_back({static_cast<uint8_t>(*pt), it->second});
    } else if (*kind == MediaKind::kAudio && (*pt == 0 || *pt == 8)) {
      out.push_back({static_cast<uint8_t>(*pt), *pt == 0 ? PcmuCodec() : PcmaCodec()});
    }
  }
  return out;
}

RtpCodec OpusCodec() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }
RtpCodec PcmaCodec() { return {"audio/PCMA", 8000, 1, "", {}}; }
RtpCodec PcmuCodec() { return {"audio/PCMU", 8000, 1, "", {}}; }

RtpCodec H264Codec(std::string_view profile_level_id) {
  return {"video/H264", 90000, 0,
          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + std::string(profile_level_id),
          kVideoFeedback};
}

RtpCodec H265Codec() { return {"video/H265", 90000, 0, "", kVideoFeedback}; }

const std::vector<RtpCodec>& DefaultCodecs() {
  static const std::vector<RtpCodec> codecs = {
      H264Codec("42e01f"), H264Codec("42001f"), H264Codec("4d001f"), H264Codec("640032"), H265Codec(),
      OpusCodec(),         PcmaCodec(),         PcmuCodec(),
  };
  return codecs;
}

uint8_t ExtensionId(const SdpMedia& media, std::string_view uri) {
  for (auto value : media.attributes.All("extmap")) {
    auto parts = SplitFormat(value);
    if (!parts || Trim(parts->second.substr(0, parts->second.find(' '))) != uri) continue;
    // "<id>[/<direction>] <uri> ..."
    auto id = Number(parts->first.substr(0, parts->first.find('/')));
    if (id && *id >= 1 && *id <= 14) return static_cast<uint8_t>(*id);
  }
  return 0;
}

bool SendableVideo(const RtpCodec& offered) {
  if (offered.kind() != MediaKind::kVideo || offered.clock_rate != 90000) return false;
  if (base::EqualFold(offered.name(), "H265")) return true;
  return base::EqualFold(offered.name(), "H264") &&
         FmtpParameter(offered.fmtp, "packetization-mode").value_or("0") == "1";
}

int SourceFit(const RtpCodec& source, const RtpCodec& offered) {
  if (!base::EqualFold(source.name(), offered.name())) return -1;
  if (!base::EqualFold(source.name(), "H264")) return 0;
  std::string theirs = H264Profile(offered);
  std::string ours = H264Profile(source);
  if (ours.empty() || theirs.empty() || ours.substr(0, 2) != theirs.substr(0, 2)) return 0;
  return ours == theirs ? 2 : 1;
}

}  // namespace tavrel::webrtc
