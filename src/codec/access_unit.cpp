#include "codec/access_unit.h"

namespace tavrel::codec {
namespace {

// The first unit of a length-prefixed access unit and where the next starts.
std::optional<std::pair<ByteView, size_t>> FirstUnit(ByteView au) {
  if (au.size() < 5) return std::nullopt;
  const uint32_t n = ReadLength(au, 0);
  if (n == 0 || n > au.size() - 4) return std::nullopt;
  return std::pair{au.subspan(4, n), size_t(4 + n)};
}

base::Bytes Join(ByteView front, ByteView rest) {
  base::Bytes out;
  out.reserve(front.size() + rest.size());
  out.insert(out.end(), front.begin(), front.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

bool IsIrap(int type) { return type >= h265::kIrapFirst && type <= h265::kIrapLast; }

}  // namespace

std::optional<base::Bytes> RepairH264AccessUnit(ByteView au, ByteView params) {
  auto first = FirstUnit(au);
  if (!first) return std::nullopt;
  bool changed = false;
  if (h264::Type(first->first[0]) == h264::kSei) {
    au = au.subspan(first->second);
    changed = true;
    first = FirstUnit(au);
  }
  if (first && !params.empty() && h264::Type(first->first[0]) == h264::kIdr) return Join(params, au);
  if (changed) return base::Bytes(au.begin(), au.end());
  return std::nullopt;
}

std::optional<base::Bytes> RepairH265AccessUnit(ByteView au, ByteView params) {
  auto first = FirstUnit(au);
  if (!first || params.empty()) return std::nullopt;
  const int type = h265::Type(first->first[0]);
  if (type < h265::kIdrWRadl || type > h265::kCra) return std::nullopt;
  return Join(params, au);
}

std::optional<base::Bytes> H265Unpack(ByteView au, ByteView params) {
  bool aggregation = false, parameter_set = false, irap = false;
  auto note = [&](int type) {
    if (type == h265::kVps || type == h265::kSps || type == h265::kPps) parameter_set = true;
    if (IsIrap(type)) irap = true;
  };
  // Survey; any malformed length leaves the access unit as it is.
  size_t pos = 0;
  while (au.size() - pos >= 4) {
    const uint32_t n = ReadLength(au, pos);
    pos += 4;
    if (n <= 1 || n > au.size() - pos) return std::nullopt;
    ByteView unit = au.subspan(pos, n);
    pos += n;
    if (h265::Type(unit[0]) != h265::kAggregation) {
      note(h265::Type(unit[0]));
      continue;
    }
    aggregation = true;
    for (size_t in = 2; unit.size() - in > 1;) {
      const size_t len = size_t(unit[in]) << 8 | unit[in + 1];
      in += 2;
      if (len < 2 || len > unit.size() - in) return std::nullopt;
      note(h265::Type(unit[in]));
      in += len;
    }
  }
  const bool prepend = irap && !parameter_set && !params.empty();
  if (!aggregation && !prepend) return std::nullopt;

  base::Bytes out;
  out.reserve(au.size() + (prepend ? params.size() : 0));
  if (prepend) out.insert(out.end(), params.begin(), params.end());
  ForEachLengthPrefixed(au, [&](ByteView unit) {
    if (h265::Type(unit[0]) != h265::kAggregation) {
      AppendLengthPrefixed(out, unit);
      return;
    }
    for (size_t in = 2; unit.size() - in > 1;) {
      const size_t len = size_t(unit[in]) << 8 | unit[in + 1];
      AppendLengthPrefixed(out, unit.subspan(in + 2, len));
      in += 2 + len;
    }
  });
  return out;
}

}  // namespace tavrel::codec
