#include "vision/lock/row_sampler.h"

#include <algorithm>
#include <cassert>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavrel::lock {
namespace {

constexpr size_t kLanes = 8;

#if defined(__x86_64__)
bool PicksBytes() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi");
  }();
  return yes;
}

// The window's bytes picked by index, then eight taps at a time At's own
// expression r[i0] * (1 - f) + r[i1] * f, lane by lane.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) void PickedRow(const uint8_t* from, uint64_t window,
                                                                               const uint8_t* at0, const uint8_t* at1,
                                                                               const double* upper, const double* lower,
                                                                               size_t n, double* out) {
  // The masked forms with their explicit zeros: GCC 12 warns of the
  // undefined sources of the plain ones.
  constexpr __mmask64 kAll = ~__mmask64{0};
  const __m512i pix = _mm512_maskz_loadu_epi8(window, from);
  alignas(64) uint8_t a[64], b[64];
  _mm512_store_si512(a, _mm512_maskz_permutexvar_epi8(kAll, _mm512_loadu_si512(at0), pix));
  _mm512_store_si512(b, _mm512_maskz_permutexvar_epi8(kAll, _mm512_loadu_si512(at1), pix));
  for (size_t j = 0; j < n; j += kLanes) {
    const __m512d x =
        _mm512_cvtepi64_pd(_mm512_maskz_cvtepu8_epi64(0xff, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + j))));
    const __m512d y =
        _mm512_cvtepi64_pd(_mm512_maskz_cvtepu8_epi64(0xff, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j))));
    const __m512d v =
        _mm512_add_pd(_mm512_mul_pd(x, _mm512_loadu_pd(upper + j)), _mm512_mul_pd(y, _mm512_loadu_pd(lower + j)));
    const size_t left = n - j;
    _mm512_mask_storeu_pd(out + j, left >= kLanes ? __mmask8(0xff) : __mmask8((1u << left) - 1), v);
  }
}
#else
bool PicksBytes() { return false; }
#endif

}  // namespace

void RowSampler::Set(std::span<const Luma::Tap> cols) {
  assert(cols.size() <= Luma::kMaxSampleCols);
  n_ = cols.size();
  std::copy(cols.begin(), cols.end(), cols_.begin());
  near_ = false;
  if (n_ == 0 || n_ > kWindow || !PicksBytes()) return;
  int64_t lo = cols[0].i0, hi = lo;
  for (const Luma::Tap& t : cols) {
    lo = std::min({lo, t.i0, t.i1});
    hi = std::max({hi, t.i0, t.i1});
  }
  if (hi - lo >= int64_t(kWindow)) return;
  near_ = true;
  first_ = lo;
  const int64_t span = hi - lo + 1;
  window_ = span == int64_t(kWindow) ? ~uint64_t{0} : (uint64_t{1} << span) - 1;
  at0_.fill(0);
  at1_.fill(0);
  upper_.fill(0.0);
  lower_.fill(0.0);
  for (size_t k = 0; k < n_; ++k) {
    at0_[k] = uint8_t(cols[k].i0 - lo);
    at1_[k] = uint8_t(cols[k].i1 - lo);
    upper_[k] = 1 - cols[k].f;
    lower_[k] = cols[k].f;
  }
}

void RowSampler::Across(const Luma& luma, int64_t row, double* out) const {
#if defined(__x86_64__)
  if (near_ && !luma.pix().empty()) {
    PickedRow(luma.pix().data() + row * luma.w() + first_, window_, at0_.data(), at1_.data(), upper_.data(),
              lower_.data(), n_, out);
    return;
  }
#endif
  luma.Across(row, std::span(cols_.data(), n_), out);
}

}  // namespace tavrel::lock
