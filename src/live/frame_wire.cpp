#include "live/frame_wire.h"

#include <nlohmann/json.hpp>

#include "base/big_endian.h"
#include "camid/camid.h"

namespace tavrel::live {

const char* const kErrBadFramesLabel = "tavrel: bad frames channel label";

std::optional<uint16_t> FragmentCount(size_t bytes) {
  size_t count = (bytes + kFragmentBytes - 1) / kFragmentBytes;
  if (count > kMaxFragments) return std::nullopt;
  return static_cast<uint16_t>(count);
}

void WriteFrameHeader(const FrameHeader& h, uint8_t* out) {
  out[0] = kFrameFormat;
  out[1] = h.flags;
  base::Put32(out + 2, h.seq);
  base::Put16(out + 6, h.index);
  base::Put16(out + 8, h.count);
  base::Put32(out + 10, h.timestamp);
  base::Put16(out + 14, 0);
}

std::optional<FrameHeader> ParseFrameHeader(std::span<const uint8_t> m) {
  if (m.size() < kFrameHeaderBytes || m.size() > kFrameMessageBytes || m[0] != kFrameFormat) return std::nullopt;
  FrameHeader h;
  h.flags = m[1];
  h.seq = base::Get32(&m[2]);
  h.index = base::Get16(&m[6]);
  h.count = base::Get16(&m[8]);
  h.timestamp = base::Get32(&m[10]);
  if (h.count == 0 || h.index >= h.count) return std::nullopt;
  return h;
}

std::string FrameNoticeJson(const FrameNotice& n) {
  nlohmann::ordered_json j;
  j["type"] = n.type;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("codec", n.codec);
  text("did", n.did);
  text("quality", n.quality);
  text("code", n.code);
  text("message", n.message);
  if (n.seq) j["seq"] = *n.seq;
  if (n.wall_ms) j["wall_ms"] = *n.wall_ms;
  return j.dump();
}

FrameLabel ParseFrameLabel(std::string_view label) {
  FrameLabel out;
  if (!label.starts_with(kFramesPrefix)) return out;
  out.frames = true;
  std::string_view rest = label.substr(kFramesPrefix.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return out;
  std::string_view quality = rest.substr(colon + 1);
  if (quality != "hd" && quality != "sd") return out;
  auto [did, valid] = camid::Normalize(rest.substr(0, colon));
  if (!valid) return out;
  out.ok = true;
  out.did = std::move(did);
  out.quality = std::string(quality);
  return out;
}

bool ValidDID(std::string_view did) {
  auto [normal, valid] = camid::Normalize(did);
  return valid && normal == did;
}

}  // namespace tavrel::live
