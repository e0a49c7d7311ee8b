#include "base/base64_blocks.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrel::base {

#if defined(__x86_64__)
namespace {

// Each character's nibbles look up two masks whose AND is non-zero exactly
// for a byte outside "A-Za-z0-9+/"; its high nibble (and '/' of its own)
// picks what to add to turn the character into its six bits.
__attribute__((target("avx2"))) size_t Avx2Blocks(const uint8_t* in, size_t n, uint8_t* out, bool& bad) {
  const __m256i lo_mask = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                           0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i hi_mask = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                         -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // The three bytes of each group's 24 bits, first byte first, packed to
  // the front of each lane, then the two lanes' twelve bytes together.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  __m256i wrong = _mm256_setzero_si256();
  size_t done = 0;
  for (; n - done >= 48; done += 32, out += 24) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
    const __m256i lo = _mm256_and_si256(s, nibble);
    wrong = _mm256_or_si256(wrong, _mm256_and_si256(_mm256_shuffle_epi8(lo_mask, lo), _mm256_shuffle_epi8(hi_mask, hi)));
    const __m256i six = _mm256_add_epi8(s, _mm256_shuffle_epi8(shift, _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), hi)));
    const __m256i bits = _mm256_madd_epi16(_mm256_maddubs_epi16(six, pairs), quads);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, order), lanes));
  }
  bad = !_mm256_testz_si256(wrong, wrong);
  return done;
}

}  // namespace

size_t DecodeBase64Blocks(const uint8_t* in, size_t n, uint8_t* out, bool& bad) {
  // Initialised here too, in case a decode runs before the CPU model's own
  // constructor has.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  bad = false;
  return avx2 ? Avx2Blocks(in, n, out, bad) : 0;
}

#else

size_t DecodeBase64Blocks(const uint8_t*, size_t, uint8_t*, bool& bad) {
  bad = false;
  return 0;
}

#endif

}  // namespace tavrel::base
