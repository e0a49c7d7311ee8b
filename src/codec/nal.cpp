#include "codec/nal.h"

namespace tavrel::codec {

std::vector<ByteView> SplitAnnexB(ByteView s) {
  std::vector<ByteView> units;
  size_t i = 0;
  size_t start = SIZE_MAX;  // first byte of the current unit
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;  // trailing zeros belong to the next start code
        if (end > start) units.push_back(s.subspan(start, end - start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != SIZE_MAX && start < s.size()) units.push_back(s.subspan(start));
  return units;
}

void PutLength(base::Bytes& out, uint32_t n) {
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
}

void AppendLengthPrefixed(base::Bytes& out, ByteView unit) {
  PutLength(out, uint32_t(unit.size()));
  out.insert(out.end(), unit.begin(), unit.end());
}

base::Bytes LengthPrefixedToAnnexB(ByteView au) {
  base::Bytes out(au.begin(), au.end());
  size_t pos = 0;
  while (out.size() - pos >= 4) {
    const uint32_t n = ReadLength(out, pos);
    if (n > out.size() - pos - 4) break;
    out[pos] = 0;
    out[pos + 1] = 0;
    out[pos + 2] = 0;
    out[pos + 3] = 1;
    pos += 4 + n;
  }
  return out;
}

bool IsKeyframe(Codec codec, ByteView au) {
  int decided = -1;
  ForEachLengthPrefixed(au, [&](ByteView unit) {
    if (decided >= 0 || unit.empty()) return;
    if (codec == Codec::kH264) {
      const int type = h264::Type(unit[0]);
      if (type == h264::kIdr) decided = 1;
      if (type == h264::kSlice) decided = 0;
    } else {
      const int type = h265::Type(unit[0]);
      if (type >= h265::kIdrWRadl && type <= h265::kCra) decided = 1;
      if (type == h265::kTrailR) decided = 0;
    }
  });
  return decided == 1;
}

}  // namespace tavrel::codec
