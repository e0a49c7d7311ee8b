// The wire of a "frames:" data channel: its label, the binary message that
// carries one fragment of an access unit, and the JSON notices between
// them. Big-endian throughout.
//
//   0      1      2..5   6..7     8..9    10..13     14..15  16..
//   format flags  seq    fragment count   RTP ts     zero    fragment
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::live {

inline constexpr std::string_view kFramesPrefix = "frames:";
inline constexpr size_t kFrameHeaderBytes = 16;
inline constexpr size_t kFrameMessageBytes = 16'384;
inline constexpr size_t kFragmentBytes = kFrameMessageBytes - kFrameHeaderBytes;  // 16,368
inline constexpr size_t kMaxFragments = 65'535;
inline constexpr uint8_t kFrameFormat = 1;

enum FrameFlag : uint8_t {
  kFrameKeyframe = 1,
  kFrameLast = 2,
  kFrameH265 = 4,
  kFrameDecodeOnly = 8,
};

struct FrameHeader {
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint16_t index = 0;
  uint16_t count = 0;
  uint32_t timestamp = 0;
};

// How many messages carry an access unit of `bytes`; nullopt above
// kMaxFragments (the count field has 16 bits).
std::optional<uint16_t> FragmentCount(size_t bytes);

// Writes the 16 header bytes at out[0..16).
void WriteFrameHeader(const FrameHeader& h, uint8_t* out);
// The header of a binary message; nullopt when it is shorter than a header,
// another format, a count of 0, an index past the count, or longer than a
// message may be.
std::optional<FrameHeader> ParseFrameHeader(std::span<const uint8_t> message);

// A JSON text on the channel; empty texts are left out, `seq` and
// `wall_ms` only when set.
struct FrameNotice {
  std::string type{};  // "info", "clock" or "error"
  std::string codec{}, did{}, quality{};
  std::string code{}, message{};
  std::optional<uint32_t> seq{};
  std::optional<int64_t> wall_ms{};
};
std::string FrameNoticeJson(const FrameNotice& n);

// "tavrel: bad frames channel label"
extern const char* const kErrBadFramesLabel;

struct FrameLabel {
  bool frames = false;  // the label starts with "frames:"
  bool ok = false;      // ... and names a valid camera and "hd" or "sd"
  std::string did;      // normalised camera id when ok
  std::string quality;  // "hd" or "sd" when ok
};
// Splits "frames:<camera id>:<hd|sd>" at its last ":".
FrameLabel ParseFrameLabel(std::string_view label);

// True when the text is a camera id already in normal form.
bool ValidDID(std::string_view did);

}  // namespace tavrel::live
