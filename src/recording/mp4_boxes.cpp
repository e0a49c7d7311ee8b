#include "recording/mp4_boxes.h"

namespace tavrel::recording {

size_t Boxes::Start(std::string_view type) {
  size_t at = bytes_.size();
  U32(0);
  Raw(base::AsBytes(type.substr(0, 4)));
  return at;
}

void Boxes::End(size_t offset) { PutU32At(offset, static_cast<uint32_t>(bytes_.size() - offset)); }

void Boxes::Full(uint8_t version, uint32_t flags) {
  U8(version);
  U24(flags);
}

void Boxes::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v >> 8));
  U8(static_cast<uint8_t>(v));
}

void Boxes::U24(uint32_t v) {
  U8(static_cast<uint8_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void Boxes::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

void Boxes::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void Boxes::Matrix() {
  for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) U32(v);
}

void Boxes::PutU32At(size_t offset, uint32_t v) {
  bytes_[offset] = static_cast<uint8_t>(v >> 24);
  bytes_[offset + 1] = static_cast<uint8_t>(v >> 16);
  bytes_[offset + 2] = static_cast<uint8_t>(v >> 8);
  bytes_[offset + 3] = static_cast<uint8_t>(v);
}

}  // namespace tavrel::recording
