// Hot helpers called per request or per record: camera-id normalising, the
// float32 JSON formatting, log formatting, and base64 decoding of a sealed
// embedding's size beside OpenSSL's decoder.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"

namespace {

void BM_NormalizeBare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::camid::Normalize("123456789"));
}
BENCHMARK(BM_NormalizeBare);

void BM_NormalizeProvider(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::camid::Normalize("rtsp:front_door-2"));
}
BENCHMARK(BM_NormalizeProvider);

void BM_Float32Json(benchmark::State& state) {
  float v = 0.9f;
  for (auto _ : state) {
    tavrel::json::Json j = {{"score", tavrel::json::Float32(v)}};
    benchmark::DoNotOptimize(tavrel::json::Dump(j));
  }
}
BENCHMARK(BM_Float32Json);

void BM_LogFormat(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::log::Format(1'700'000'000'000, tavrel::log::Level::kInfo, "stream online",
                                                 {{"did", "123456789"}, {"retries", 2}, {"note", "two words"}}));
  }
}
BENCHMARK(BM_LogFormat);

// 2,768 characters, between the sizes of a sealed embedding's outer text
// and the embedding's own.
std::string SealedSizeText() {
  tavrel::base::Bytes data(2076);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  return tavrel::base::Base64RawEncode(data);
}

void BM_Base64RawDecodeTo(benchmark::State& state) {
  const std::string text = SealedSizeText();
  tavrel::base::Bytes out(*tavrel::base::Base64RawDecodedSize(text.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel::base::Base64RawDecodeTo(text, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64RawDecodeTo);

// OpenSSL's block decoder over the same text (padding not needed: 2,768 is
// a whole number of groups).
void BM_Base64DecodeOpenSsl(benchmark::State& state) {
  const std::string text = SealedSizeText();
  tavrel::base::Bytes out(text.size() / 4 * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeOpenSsl);

}  // namespace
