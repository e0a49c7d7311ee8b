// AAC in ADTS framing (ISO/IEC 13818-7 §6.2, 14496-3 §1.A.2): the fixed and
// variable header in front of each raw AAC frame, as cameras send it. Read
// to describe the stream as an RTP "MPEG4-GENERIC" codec (RFC 3640).
//
// Headers are outside bytes: ParseAdts never throws or reads past its input
// and refuses every header it cannot describe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "codec/nal.h"

namespace tavrel::codec {

struct AdtsHeader {
  uint8_t object_type = 0;  // MPEG-4 audio object type: the ADTS profile + 1 (2 = AAC LC)
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  size_t header_size = 0;  // 7, or 9 with the CRC
  size_t frame_size = 0;   // header included, as the header states it
  // The two-byte AudioSpecificConfig (14496-3 §1.6.2.1) of the stream.
  std::array<uint8_t, 2> config{};
};

// The header at the start of `frame`; nullopt without the sync word, with a
// reserved layer, sampling frequency index or channel configuration 0 (whose
// layout would need a program config element), or with a frame size that
// does not cover its own header.
std::optional<AdtsHeader> ParseAdts(ByteView frame);

// The MPEG4-GENERIC format line for the stream (RFC 3640 §3.3.6, AAC-hbr):
// "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;
// indexdeltalength=3;config=1190".
std::string AacFmtp(const AdtsHeader& header);

}  // namespace tavrel::codec
