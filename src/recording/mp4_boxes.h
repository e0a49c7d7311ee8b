// The byte builder of MP4 boxes: one growing buffer, big-endian integers,
// and boxes whose sizes are filled in when they are closed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::recording {

class Boxes {
 public:
  // Opens a box: a size placeholder and the four-letter type. Returns the
  // box's offset for End.
  size_t Start(std::string_view type);
  // Writes the final size of the box opened at offset.
  void End(size_t offset);
  // The version and flags of a full box.
  void Full(uint8_t version, uint32_t flags);
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Zero(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void Raw(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  // The unity matrix of mvhd and tkhd.
  void Matrix();

  size_t size() const { return bytes_.size(); }
  base::Bytes& bytes() { return bytes_; }
  // Overwrites 4 bytes at offset (a field known only later).
  void PutU32At(size_t offset, uint32_t v);

 private:
  base::Bytes bytes_;
};

}  // namespace tavrel::recording
