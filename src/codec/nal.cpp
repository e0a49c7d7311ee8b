#include "codec/nal.h"

#include <cstring>

namespace tavrel::codec {
namespace {

constexpr size_t kNoStartCode = static_cast<size_t>(-1);

// Index of the first 00 00 01 at or after `from`, or kNoStartCode. memchr
// finds the 01 bytes, which are rare in coded video.
size_t FindStartCode(ByteView data, size_t from) {
  const uint8_t* bytes = data.data();
  size_t i = from;
  while (i + 3 <= data.size()) {
    const void* hit = std::memchr(bytes + i + 2, 1, data.size() - i - 2);
    if (hit == nullptr) return kNoStartCode;
    const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes);
    if (bytes[one - 1] == 0 && bytes[one - 2] == 0) return one - 2;
    i = one - 1;
  }
  return kNoStartCode;
}

}  // namespace

std::vector<ByteView> SplitAnnexB(ByteView stream) {
  std::vector<ByteView> units;
  size_t code = FindStartCode(stream, 0);
  while (code != kNoStartCode) {
    const size_t start = code + 3;
    const size_t next = FindStartCode(stream, start);
    size_t end = stream.size();
    if (next != kNoStartCode) {
      end = next;
      while (end > start && stream[end - 1] == 0) --end;  // trailing zeros belong to the next start code
    }
    if (end > start) units.push_back(stream.subspan(start, end - start));
    code = next;
  }
  return units;
}

int64_t FindStart(ByteView data, size_t from) {
  if (from >= data.size()) return -1;
  const size_t p = FindStartCode(data, from);
  if (p == kNoStartCode) return -1;
  return p > 0 && data[p - 1] == 0 ? int64_t(p) - 1 : int64_t(p);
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

base::Bytes AnnexBToLengthPrefixed(ByteView annexb) {
  base::Bytes out;
  out.reserve(annexb.size() + 4);
  for (ByteView unit : SplitAnnexB(annexb)) AppendLengthPrefixed(out, unit);
  return out;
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

bool IsRandomAccess(Codec codec, ByteView annexb) {
  bool found = false;
  ForEachAnnexB(annexb, [&](ByteView unit) {
    if (codec == Codec::kH264) {
      found = h264::Type(unit[0]) == h264::kIdr;
    } else {
      const int type = h265::Type(unit[0]);
      found = type >= h265::kIrapFirst && type <= h265::kIrapReservedLast;
    }
    return !found;
  });
  return found;
}

namespace {

// Whether an SEI unit (header included) holds a recovery point message. Its
// messages are walked over the payload's bytes with the emulation-prevention
// bytes skipped, as their sizes count those bytes out.
bool SeiHasRecoveryPoint(ByteView unit, size_t header) {
  size_t pos = header;
  int zeros = 0;
  auto next = [&](uint32_t* b) {
    if (pos < unit.size() && zeros >= 2 && unit[pos] == 3) {
      ++pos;
      zeros = 0;
    }
    if (pos >= unit.size()) return false;
    *b = unit[pos++];
    zeros = *b == 0 ? zeros + 1 : 0;
    return true;
  };
  // A type or size is a run of 0xff bytes, each worth 255, and a last byte.
  auto number = [&](uint64_t* n) {
    uint32_t b = 0xff;
    for (*n = 0; b == 0xff; *n += b)
      if (!next(&b)) return false;
    return true;
  };
  // Messages end at the trailing bits: one byte 0x80 left.
  while (unit.size() - pos > 1 || (pos < unit.size() && unit[pos] != 0x80)) {
    uint64_t type = 0, size = 0;
    if (!number(&type) || !number(&size)) return false;
    if (type == 6) return true;
    uint32_t b = 0;
    for (uint64_t i = 0; i < size; ++i)
      if (!next(&b)) return false;
  }
  return false;
}

}  // namespace

bool HasRecoveryPoint(Codec codec, ByteView annexb) {
  bool found = false;
  ForEachAnnexB(annexb, [&](ByteView unit) {
    if (codec == Codec::kH264) {
      const int type = h264::Type(unit[0]);
      if (type >= h264::kSlice && type <= h264::kIdr) return false;  // the picture has begun
      if (type == h264::kSei) found = SeiHasRecoveryPoint(unit, 1);
    } else {
      const int type = h265::Type(unit[0]);
      if (type < h265::kVps) return false;
      if (type == h265::kPrefixSei) found = SeiHasRecoveryPoint(unit, 2);
    }
    return !found;
  });
  return found;
}

bool IsNonReference(Codec codec, ByteView annexb) {
  for (ByteView unit : SplitAnnexB(annexb)) {
    if (codec == Codec::kH264) {
      const int type = h264::Type(unit[0]);
      if (type == h264::kSlice) return (unit[0] & 0x60) == 0;  // nal_ref_idc 0
      if (type == h264::kIdr) return false;
    } else {
      const int type = h265::Type(unit[0]);
      if (type >= h265::kVps) continue;  // parameter sets, delimiters, SEI
      // Types 0..15 are ordinary pictures, the even ones sub-layer
      // non-reference; IRAP and reserved picture types count as references.
      return type < h265::kIrapFirst && type % 2 == 0;
    }
  }
  return false;
}

}  // namespace tavrel::codec
