// Camera bytes through a decoder, then the decoded samples through the
// detector. The first byte picks the codec and the stream's clock rate.
#include <cstddef>
#include <cstdint>

#include "alarmsound/decoder.h"
#include "alarmsound/detector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::alarmsound;
  if (size < 1) return 0;
  static const char* kCodecs[] = {"l16", "pcml", "pcma", "pcmu", "opus", "pcm", "L16", "OPUS"};
  static const int64_t kRates[] = {8000, 16000, 0, 48000};
  const char* codec = kCodecs[data[0] & 7];
  const int64_t rate = kRates[(data[0] >> 3) & 3];
  const int channels = (data[0] >> 5) + 1;
  std::unique_ptr<Decoder> dec;
  try {
    dec = NewDecoder(codec, rate, channels);
  } catch (const tavrel::Error&) {
    return 0;  // a codec this build has no decoder for
  }
  Detector det(Config{.sample_rate = dec->SampleRate()});
  std::vector<int16_t> pcm;
  // Packets of up to 160 bytes, as a camera sends them.
  for (size_t at = 1; at < size; at += 160) {
    pcm.clear();
    const size_t n = std::min<size_t>(160, size - at);
    if (dec->Decode({data + at, n}, pcm)) det.Write(pcm);
  }
  det.GetStats();
  det.Pulses();
  return 0;
}
