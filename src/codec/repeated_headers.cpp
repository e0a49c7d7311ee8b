#include "codec/repeated_headers.h"

#include <algorithm>
#include <array>

namespace tavrel::codec {
namespace {

// Units remembered for comparison; a unit with more distinct ones
// keeps those beyond this (nothing is lost, only a repeat may stay).
constexpr size_t kRemembered = 16;

// kRepeatable: units whose second copy after a slice only splits the
// picture (parameter sets, and the SEI a parser takes to open a picture).
enum class Kind { kPicture, kDelimiter, kRepeatable, kOther };

Kind KindOf(Codec codec, uint8_t header) {
  if (codec == Codec::kH264) {
    const int t = h264::Type(header);
    if (t >= h264::kSlice && t <= h264::kIdr) return Kind::kPicture;
    if (t == h264::kAud) return Kind::kDelimiter;
    if (t == h264::kSei || t == h264::kSps || t == h264::kPps) return Kind::kRepeatable;
    return Kind::kOther;
  }
  const int t = h265::Type(header);
  if (t < h265::kVps) return Kind::kPicture;
  if (t == h265::kAud) return Kind::kDelimiter;
  if (t <= h265::kPps || t == h265::kPrefixSei) return Kind::kRepeatable;
  return Kind::kOther;
}

// The unit's bytes after its start code, without the zeros that pad it
// (they may differ between copies of the same set).
ByteView Payload(ByteView au, size_t from, size_t to) {
  while (to > from && au[to - 1] == 0) --to;
  return au.subspan(from, to - from);
}

}  // namespace

size_t AppendWithoutRepeatedHeaders(Codec codec, ByteView au, base::Bytes& out) {
  std::array<ByteView, kRemembered> seen;
  size_t seen_count = 0;
  bool after_picture = false;
  size_t dropped = 0;
  int64_t at = FindStart(au, 0);
  out.insert(out.end(), au.begin(), au.begin() + (at < 0 ? int64_t(au.size()) : at));
  while (at >= 0) {
    const size_t start = size_t(at);
    // FindStart points at 00 00 01 or at the 00 in front of it.
    const size_t header = start + (au[start + 2] == 0 ? 4 : 3);
    const int64_t next = FindStart(au, header);
    const size_t end = next < 0 ? au.size() : size_t(next);
    bool keep = true;
    if (header < end) {
      const Kind kind = KindOf(codec, au[header]);
      const ByteView payload = Payload(au, header, end);
      if (kind == Kind::kPicture) {
        after_picture = true;
      } else if (kind == Kind::kDelimiter) {
        keep = !after_picture;
      } else if (kind == Kind::kRepeatable) {
        const auto same = [&](ByteView s) { return std::ranges::equal(s, payload); };
        const bool repeat = std::any_of(seen.begin(), seen.begin() + seen_count, same);
        keep = !(after_picture && repeat);
        if (!repeat && seen_count < kRemembered) seen[seen_count++] = payload;
      }
    }
    if (keep) {
      out.insert(out.end(), au.begin() + start, au.begin() + end);
    } else {
      dropped++;
    }
    at = next;
  }
  return dropped;
}

}  // namespace tavrel::codec
