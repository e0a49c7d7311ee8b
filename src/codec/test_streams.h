// Test helpers (header only, linked by tests alone): cutting an Annex B
// elementary stream into access units and packetizing them into RTP
// payloads, so tests can feed real encoder output through the depacketizers.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/nal.h"

namespace tavrel::codec::testing {

using AccessUnit = std::vector<ByteView>;

inline bool StartsPicture(Codec codec, ByteView unit) {
  if (codec == Codec::kH264) {
    const int t = h264::Type(unit[0]);
    return (t == h264::kSlice || t == h264::kIdr) && unit.size() > 1 && (unit[1] & 0x80);
  }
  const int t = h265::Type(unit[0]);
  return t <= 31 && unit.size() > 2 && (unit[2] & 0x80);
}

inline bool IsVcl(Codec codec, ByteView unit) {
  if (codec == Codec::kH264) return h264::Type(unit[0]) >= 1 && h264::Type(unit[0]) <= 5;
  return h265::Type(unit[0]) <= 31;
}

// Groups the units of an elementary stream into access units: a new one
// begins at the first non-picture unit after a picture, or at a picture
// whose first slice starts it.
inline std::vector<AccessUnit> AccessUnits(Codec codec, ByteView stream) {
  std::vector<AccessUnit> aus;
  bool had_picture = false;
  for (ByteView unit : SplitAnnexB(stream)) {
    const bool vcl = IsVcl(codec, unit);
    if (aus.empty() || (had_picture && (!vcl || StartsPicture(codec, unit)))) {
      aus.emplace_back();
      had_picture = false;
    }
    aus.back().push_back(unit);
    had_picture = had_picture || vcl;
  }
  return aus;
}

inline base::Bytes LengthPrefixed(const AccessUnit& au) {
  base::Bytes out;
  for (ByteView u : au) AppendLengthPrefixed(out, u);
  return out;
}

// RTP payloads of one access unit: single units up to `mtu`, larger ones as
// fragmentation units (FU-A for H.264, type 49 for H.265).
inline std::vector<base::Bytes> Packetize(Codec codec, const AccessUnit& au, size_t mtu = 1200) {
  std::vector<base::Bytes> out;
  for (ByteView unit : au) {
    if (unit.size() <= mtu) {
      out.emplace_back(unit.begin(), unit.end());
      continue;
    }
    const size_t header = codec == Codec::kH264 ? 1 : 2;
    for (size_t pos = header; pos < unit.size();) {
      const size_t n = std::min(mtu, unit.size() - pos);
      base::Bytes p;
      const bool first = pos == header, last = pos + n == unit.size();
      if (codec == Codec::kH264) {
        p.push_back(uint8_t((unit[0] & 0xe0) | 28));
        p.push_back(uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (unit[0] & 0x1f)));
      } else {
        p.push_back(uint8_t((unit[0] & 0x81) | (49 << 1)));
        p.push_back(unit[1]);
        p.push_back(uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | h265::Type(unit[0])));
      }
      p.insert(p.end(), unit.begin() + long(pos), unit.begin() + long(pos + n));
      out.push_back(std::move(p));
      pos += n;
    }
  }
  return out;
}

inline base::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tavrel::codec::testing
