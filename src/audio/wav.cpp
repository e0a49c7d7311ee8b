#include "audio/wav.h"

#include <cstring>

#include "audio/errors.h"

namespace tavrel::audio {
namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void Put16(base::Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(base::Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}
void PutTag(base::Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

base::Bytes WAV(const PCM& pcm) {
  const uint32_t data = uint32_t(2 * pcm.samples.size());
  base::Bytes b;
  b.reserve(44 + data);
  PutTag(b, "RIFF");
  Put32(b, 36 + data);
  PutTag(b, "WAVE");
  PutTag(b, "fmt ");
  Put32(b, 16);
  Put16(b, kFormatPcm);
  Put16(b, 1);
  Put32(b, uint32_t(pcm.rate));
  Put32(b, uint32_t(pcm.rate) * 2);
  Put16(b, 2);
  Put16(b, 16);
  PutTag(b, "data");
  Put32(b, data);
  for (int16_t s : pcm.samples) Put16(b, uint16_t(s));
  return b;
}

std::optional<PCM> ParseWAV(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<std::span<const uint8_t>> data;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    const uint8_t* head = bytes.data() + at;
    const size_t size = std::min<size_t>(U32(head + 4), bytes.size() - at - 8);
    const auto body = bytes.subspan(at + 8, size);
    if (std::memcmp(head, "data", 4) == 0) {
      data = body;
    } else if (std::memcmp(head, "fmt ", 4) == 0) {
      if (body.size() < 16) return std::nullopt;
      format = U16(body.data());
      channels = U16(body.data() + 2);
      rate = U32(body.data() + 4);
      bits = U16(body.data() + 14);
      if (format == kFormatExtensible && body.size() >= 26) format = U16(body.data() + 24);
    }
    // A chunk of odd size is followed by one pad byte (RIFF word alignment).
    at += 8 + size + (size & 1);
    if (at > bytes.size()) break;
  }
  if (format != kFormatPcm || bits != 16 || channels < 1 || channels > 8 || rate < 4000 || rate > 192000 || !data)
    return std::nullopt;
  PCM pcm{int(rate), {}};
  const size_t frames = data->size() / (2 * size_t(channels));
  pcm.samples.resize(frames);
  const uint8_t* p = data->data();
  for (size_t f = 0; f < frames; ++f) {
    int sum = 0;
    for (int c = 0; c < channels; ++c, p += 2) sum += int16_t(U16(p));
    pcm.samples[f] = int16_t(sum / channels);
  }
  return pcm;
}

PCM ReadWAV(std::span<const uint8_t> bytes) {
  auto pcm = ParseWAV(bytes);
  if (!pcm) throw Error(kErrNotWav);
  return std::move(*pcm);
}

}  // namespace tavrel::audio
