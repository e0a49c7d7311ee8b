// H.264 and H.265 NAL units in their two framings: Annex B (start codes) and
// length-prefixed (each unit preceded by its 4-byte big-endian length, the
// form access units travel in through the media graph).
//
// Every function here reads outside bytes: all are bounds-checked, never
// throw, and treat malformed input as "no more units".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/big_endian.h"
#include "base/encoding.h"

namespace tavrel::codec {

using ByteView = std::span<const uint8_t>;

namespace h264 {
inline constexpr int kSlice = 1;
inline constexpr int kIdr = 5;
inline constexpr int kSei = 6;
inline constexpr int kSps = 7;
inline constexpr int kPps = 8;
inline constexpr int kAud = 9;
inline constexpr int kStapA = 24;
inline constexpr int kFuA = 28;
inline int Type(uint8_t header) { return header & 0x1f; }
}  // namespace h264

namespace h265 {
inline constexpr int kTrailR = 1;
inline constexpr int kIrapFirst = 16;  // 16..21: BLA, IDR, CRA
inline constexpr int kIdrWRadl = 19;
inline constexpr int kIdrNLp = 20;
inline constexpr int kCra = 21;
inline constexpr int kIrapLast = 21;
inline constexpr int kIrapReservedLast = 23;
inline constexpr int kVps = 32;
inline constexpr int kSps = 33;
inline constexpr int kPps = 34;
inline constexpr int kAud = 35;
inline constexpr int kPrefixSei = 39;
inline constexpr int kAggregation = 48;
inline constexpr int kFragment = 49;
inline int Type(uint8_t first_header_byte) { return (first_header_byte >> 1) & 0x3f; }
}  // namespace h265

enum class Codec { kH264, kH265 };

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without
// their start codes. Bytes before the first start code are skipped; empty
// units are left out.
std::vector<ByteView> SplitAnnexB(ByteView stream);

// Calls fn(unit) for each unit of an Annex B stream as SplitAnnexB cuts
// them (trailing zeros before a start code trimmed, empty units left out),
// until fn returns false. Allocates nothing.
template <typename Fn>
void ForEachAnnexB(ByteView stream, Fn&& fn);

// The 4-byte big-endian number at `pos`; the caller checks 4 bytes remain.
inline uint32_t ReadLength(ByteView b, size_t pos) { return base::Get32(b.data() + pos); }

// Calls fn(unit) for each unit of a length-prefixed access unit, in order.
// Stops at the first length that runs past the end; returns false then (and
// for a tail of 1 to 3 stray bytes), true when the whole input was units.
template <typename Fn>
bool ForEachLengthPrefixed(ByteView au, Fn&& fn) {
  size_t pos = 0;
  while (au.size() - pos >= 4) {
    const uint32_t n = ReadLength(au, pos);
    pos += 4;
    if (n > au.size() - pos) return false;
    fn(au.subspan(pos, n));
    pos += n;
  }
  return pos == au.size();
}

// The position of the next start code at or after `from` (a 00 before
// 00 00 01 counts as the first byte of a 4-byte code), or -1.
int64_t FindStart(ByteView data, size_t from);

// Appends n as a 4-byte big-endian number.
void PutLength(base::Bytes& out, uint32_t n);

// Appends the units, each with its 4-byte length.
void AppendLengthPrefixed(base::Bytes& out, ByteView unit);

// The units of an Annex B access unit, each with its 4-byte length (what
// cameras that send Annex B hand to the media graph); empty without a unit.
base::Bytes AnnexBToLengthPrefixed(ByteView annexb);

// The length-prefixed access unit with each 4-byte length replaced by the
// start code 00 00 00 01 (one copy). A length running past the end stops the
// conversion; the bytes after it are copied unchanged.
base::Bytes LengthPrefixedToAnnexB(ByteView au);

// Whether a length-prefixed access unit starts a decodable picture: walking
// its units, an IDR slice (H.264 type 5; H.265 types 19 to 21) decides yes
// and a plain slice (type 1) decides no, whichever comes first.
bool IsKeyframe(Codec codec, ByteView au);

// Whether an Annex B access unit holds a picture a decoder can start at:
// H.264 an IDR slice (type 5); H.265 an IRAP picture (BLA, IDR, CRA and the
// reserved IRAP types, 16 to 23), as open groups of pictures begin with a
// CRA. Allocates nothing.
bool IsRandomAccess(Codec codec, ByteView annexb);

// Whether an Annex B access unit carries a recovery point SEI message
// (payload type 6) before its first picture unit: a decoder can start
// there, as on a stream with intra refresh and no key frame after its first,
// and its pictures come right after the message's recovery count. Allocates
// nothing.
bool HasRecoveryPoint(Codec codec, ByteView annexb);

// Whether the picture of an Annex B access unit is not used as a reference,
// decided on its first picture unit: H.264 a type 1 slice with nal_ref_idc 0
// (an IDR slice decides no); H.265 an even type below 16 (sub-layer
// non-reference). False without a deciding unit.
bool IsNonReference(Codec codec, ByteView annexb);

template <typename Fn>
void ForEachAnnexB(ByteView stream, Fn&& fn) {
  for (int64_t at = FindStart(stream, 0); at >= 0;) {
    // FindStart points at 00 00 01 or at the 00 in front of it.
    const size_t start = size_t(at) + (stream[size_t(at) + 2] == 0 ? 4 : 3);
    const int64_t next = FindStart(stream, start);
    size_t end = next < 0 ? stream.size() : size_t(next);
    while (next >= 0 && end > start && stream[end - 1] == 0) --end;
    if (end > start && !fn(stream.subspan(start, end - start))) return;
    at = next;
  }
}

}  // namespace tavrel::codec
