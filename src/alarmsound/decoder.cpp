#include "alarmsound/decoder.h"

#include <opus/opus.h>

#include <string>

#include "base/text.h"
#include "codec/g711.h"

namespace tavrel::alarmsound {
namespace {

constexpr int64_t kOpusRate = 16000;
// 120 ms at 16 kHz: the longest Opus packet.
constexpr int kOpusMaxSamples = 1920;

// Several channels become one by the integer mean of a sample frame.
int16_t MeanOf(int64_t sum, int channels) { return int16_t(sum / channels); }

class Linear final : public Decoder {
 public:
  Linear(bool little, int64_t rate, int channels) : little_(little), rate_(rate), ch_(channels) {}

  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    const size_t frame = size_t(ch_) * 2;
    for (size_t at = 0; payload.size() - at >= frame; at += frame) {
      int64_t sum = 0;
      for (int c = 0; c < ch_; ++c) {
        const uint8_t hi = payload[at + 2 * c + (little_ ? 1 : 0)];
        const uint8_t lo = payload[at + 2 * c + (little_ ? 0 : 1)];
        sum += int16_t(uint16_t(hi << 8 | lo));
      }
      out.push_back(MeanOf(sum, ch_));
    }
    return true;
  }
  int64_t SampleRate() const override { return rate_; }

 private:
  bool little_;
  int64_t rate_;
  int ch_;
};

// G.711: one byte a sample per channel, expanded by the codec's tables.
class G711 final : public Decoder {
 public:
  G711(int16_t (*expand)(uint8_t), int64_t rate, int channels) : expand_(expand), rate_(rate), ch_(channels) {}

  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    const auto frame = size_t(ch_);
    for (size_t at = 0; payload.size() - at >= frame; at += frame) {
      int64_t sum = 0;
      for (int c = 0; c < ch_; ++c) sum += expand_(payload[at + c]);
      out.push_back(MeanOf(sum, ch_));
    }
    return true;
  }
  int64_t SampleRate() const override { return rate_; }

 private:
  int16_t (*expand_)(uint8_t);
  int64_t rate_;
  int ch_;
};

class OpusDecoderImpl final : public Decoder {
 public:
  OpusDecoderImpl() {
    int err = OPUS_OK;
    dec_ = opus_decoder_create(kOpusRate, 1, &err);
    if (err != OPUS_OK || dec_ == nullptr) throw Error(std::string("alarmsound: opus decoder: ") + opus_strerror(err));
    buf_.resize(kOpusMaxSamples);
  }
  ~OpusDecoderImpl() override { opus_decoder_destroy(dec_); }
  OpusDecoderImpl(const OpusDecoderImpl&) = delete;
  OpusDecoderImpl& operator=(const OpusDecoderImpl&) = delete;

  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& out) override {
    if (payload.empty()) return true;
    const int n = opus_decode(dec_, payload.data(), opus_int32(payload.size()), buf_.data(), kOpusMaxSamples, 0);
    if (n < 0) return false;
    out.insert(out.end(), buf_.begin(), buf_.begin() + n);
    return true;
  }
  int64_t SampleRate() const override { return kOpusRate; }

 private:
  ::OpusDecoder* dec_ = nullptr;
  std::vector<int16_t> buf_;
};

}  // namespace

std::unique_ptr<Decoder> NewDecoder(std::string_view codec, int64_t clock_rate, int channels) {
  const std::string name = base::Lower(codec);
  if (clock_rate <= 0) clock_rate = 8000;
  if (channels <= 0) channels = 1;
  if (name == "l16" || name == "pcm") return std::make_unique<Linear>(false, clock_rate, channels);
  if (name == "pcml") return std::make_unique<Linear>(true, clock_rate, channels);
  if (name == "pcma") return std::make_unique<G711>(codec::AlawDecode, clock_rate, channels);
  if (name == "pcmu") return std::make_unique<G711>(codec::UlawDecode, clock_rate, channels);
  if (name == "opus") return std::make_unique<OpusDecoderImpl>();
  throw Error::Detailed(kErrUnsupportedCodec, ": " + std::string(codec));
}

}  // namespace tavrel::alarmsound
