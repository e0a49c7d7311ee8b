#include "audio/packets.h"

#include <opus/opus.h>

#include <memory>

#include "audio/errors.h"
#include "codec/g711.h"

namespace tavrel::audio {
namespace {

constexpr int kOpusRate = 48000, kOpusFrame = 960;  // 20 ms
constexpr int kOpusBitrate = 32000;
constexpr size_t kOpusMaxPacket = 1500;
constexpr int kPcmaRate = 8000, kPcmaFrame = 160;  // 20 ms

struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

Error OpusError(const char* step, int code) { return Error(std::string("audio: opus ") + step + ": " + opus_strerror(code)); }

std::vector<base::Bytes> OpusPackets(std::vector<int16_t> samples) {
  int err = 0;
  std::unique_ptr<OpusEncoder, EncoderFree> enc(opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_AUDIO, &err));
  if (err != OPUS_OK) throw OpusError("create", err);
  opus_int32 lookahead = 0;
  if ((err = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(kOpusBitrate))) != OPUS_OK ||
      (err = opus_encoder_ctl(enc.get(), OPUS_SET_VBR(1))) != OPUS_OK ||
      (err = opus_encoder_ctl(enc.get(), OPUS_SET_VBR_CONSTRAINT(0))) != OPUS_OK ||
      (err = opus_encoder_ctl(enc.get(), OPUS_SET_DTX(0))) != OPUS_OK ||
      (err = opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead))) != OPUS_OK)
    throw OpusError("settings", err);
  // The encoder holds back its look-ahead: silence after the end pushes the
  // last of the sound out.
  samples.resize(samples.size() + size_t(lookahead) + kOpusFrame, 0);
  samples.resize((samples.size() + kOpusFrame - 1) / kOpusFrame * kOpusFrame, 0);
  std::vector<base::Bytes> packets;
  packets.reserve(samples.size() / kOpusFrame);
  uint8_t buf[kOpusMaxPacket];
  for (size_t at = 0; at < samples.size(); at += kOpusFrame) {
    const int n = opus_encode(enc.get(), samples.data() + at, kOpusFrame, buf, int(sizeof buf));
    if (n < 0) throw OpusError("encode", n);
    packets.emplace_back(buf, buf + n);
  }
  return packets;
}

std::vector<base::Bytes> PcmaPackets(const std::vector<int16_t>& samples) {
  std::vector<base::Bytes> packets;
  packets.reserve((samples.size() + kPcmaFrame - 1) / kPcmaFrame);
  for (size_t at = 0; at < samples.size(); at += kPcmaFrame) {
    // The last packet is filled up with the code of a zero sample.
    base::Bytes p(kPcmaFrame, codec::AlawEncode(0));
    for (size_t i = 0; i < kPcmaFrame && at + i < samples.size(); ++i) p[i] = codec::AlawEncode(samples[at + i]);
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace

std::vector<base::Bytes> CameraPackets(const PCM& pcm, std::string_view codec, int volume) {
  const bool opus = codec == "opus";
  if (!opus && codec != "pcma") throw Error(kErrUnknownCodec);
  auto samples = Resample(pcm, opus ? kOpusRate : kPcmaRate);
  GainTo(samples, volume);
  return opus ? OpusPackets(std::move(samples)) : PcmaPackets(samples);
}

}  // namespace tavrel::audio
