// The skeleton record inside a JPEG: a comment segment (FF FE) right after
// the start-of-image marker, its payload the 16-byte tag "TAVREL-SKELETON\0"
// and the record's JSON. Every other JPEG reader skips the comment, so the
// picture decodes as before.
//
// Pure functions on the caller's bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vision/skeleton/record.h"

namespace tavrel::skeleton {

inline constexpr std::string_view kTag{"TAVREL-SKELETON\0", 16};
// Tag and JSON must stay below this (a segment length holds at most 65535,
// two of which count the length itself).
inline constexpr size_t kMaxPayload = 65534;

// The JPEG with the record's segment in front of its own segments; the input
// is not changed, and a record segment it already holds stays behind the new
// one. An empty format or layout is filled in. While the payload is too
// large, the sequence loses its first and last frame (the only one when one
// is left). Throws kErrNotJpeg (shorter than 4 bytes or no FF D8) and
// kErrTooLarge (too large even without frames).
std::vector<uint8_t> Embed(std::span<const uint8_t> jpeg, Record record);

// The first record segment before the start of scan or end of image. Never
// reads past the data. Throws kErrNotJpeg, kErrNoRecord (none, or a
// malformed segment length ends the walk), kErrUnknownFormat (a tagged
// segment of another format) or json::DecodeError for JSON it cannot read.
Record Extract(std::span<const uint8_t> jpeg);

}  // namespace tavrel::skeleton
