// Decryption of legacy camera media with the shared key of a signed camera:
// whole payloads as encrypted messages (an 8-byte nonce, then ChaCha20), and
// the partly encrypted H.265 frames of "lumi.camera.gwagl01", where 16-byte
// blocks spread over a region of the frame are encrypted one by one.
//
// Payloads are camera bytes: nothing here reads past them. Errors throw:
// kErrShortFrame for a frame too short for its encryption (callers drop it),
// kErrUnsupportedEncryption for an unknown kind.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tutk/wire.h"

namespace tavrel::xiaomi::legacy {

// Frame header byte 0: the codec of a frame.
namespace frame_codec {
inline constexpr uint8_t kPcma = 0x01;
inline constexpr uint8_t kPcmaAlt = 0x8A;
inline constexpr uint8_t kPcml = 0x8C;
inline constexpr uint8_t kAac = 0x88;
inline constexpr uint8_t kH264 = 0x4E;
inline constexpr uint8_t kH265 = 0x50;
}  // namespace frame_codec

// The H.265 payload of a gwagl01 frame, decrypted: an Annex B payload as it
// is; otherwise nonce (0-7), kind (8), region start (9-12) and length
// (13-16) relative to the data from byte 17, whose 16-byte blocks at region
// offsets 32, 192, 352, ... that end inside the region are decrypted in
// place; the data from byte 17 is returned. Kind 0 returns the payload as it
// is. A region outside the data throws kErrShortFrame.
tutk::Bytes DecodeVideo(std::span<const uint8_t> payload, std::span<const uint8_t> key);

// A frame's payload decrypted for `model` with `key` (32 bytes): gwagl01
// H.265 through DecodeVideo, anything else as one encrypted message.
tutk::Bytes DecryptPayload(std::string_view model, uint8_t codec, std::span<const uint8_t> payload,
                           std::span<const uint8_t> key);

}  // namespace tavrel::xiaomi::legacy
