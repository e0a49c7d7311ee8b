#include "codec/adts.h"

namespace tavrel::codec {
namespace {

// Sampling frequency index to rate (14496-3 Table 1.18); 13 and 14 are
// reserved and 15 means an explicit rate, which ADTS cannot carry.
constexpr uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

}  // namespace

std::optional<AdtsHeader> ParseAdts(ByteView f) {
  if (f.size() < 7) return std::nullopt;
  if (f[0] != 0xff || (f[1] & 0xf0) != 0xf0) return std::nullopt;  // 12-bit sync word
  if ((f[1] & 0x06) != 0) return std::nullopt;                      // layer is always 0
  const bool has_crc = (f[1] & 0x01) == 0;                          // protection_absent = 0
  const uint8_t profile = f[2] >> 6;
  const uint8_t rate_index = (f[2] >> 2) & 0x0f;
  const uint8_t channel_config = uint8_t(((f[2] & 0x01) << 2) | (f[3] >> 6));
  const size_t frame_size = (size_t(f[3] & 0x03) << 11) | (size_t(f[4]) << 3) | (f[5] >> 5);
  if (rate_index >= std::size(kSampleRates) || channel_config == 0) return std::nullopt;

  AdtsHeader h;
  h.header_size = has_crc ? 9 : 7;
  if (frame_size < h.header_size) return std::nullopt;
  h.frame_size = frame_size;
  h.object_type = uint8_t(profile + 1);
  h.sample_rate = kSampleRates[rate_index];
  // Configuration 7 is 7.1: eight channels.
  h.channels = channel_config == 7 ? 8 : channel_config;
  // 5 bits object type, 4 bits frequency index, 4 bits channels, 3 zero flags.
  h.config = {uint8_t((h.object_type << 3) | (rate_index >> 1)), uint8_t(((rate_index & 1) << 7) | (channel_config << 3))};
  return h;
}

std::string AacFmtp(const AdtsHeader& header) {
  return "streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=" +
         base::HexEncode(header.config);
}

}  // namespace tavrel::codec
