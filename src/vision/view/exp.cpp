#include "vision/view/exp.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrel::view {
namespace {

// 2^(j/64), j = 0..63, correctly rounded.
constexpr double kPow2[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0, 0x1.0b5586cf9890fp+0,
    0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0, 0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0,
    0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0, 0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0,
    0x1.2d285a6e4030bp+0, 0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0, 0x1.4bfdad5362a27p+0,
    0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0, 0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0,
    0x1.6247eb03a5585p+0, 0x1.6623882552225p+0, 0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0,
    0x1.75feb564267c9p+0, 0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0, 0x1.9c49182a3f090p+0,
    0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0, 0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0,
    0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0, 0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0,
    0x1.d072d4a07897cp+0, 0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};
// ln 2 / 64 split so that k * kLn2By64Hi is exact for every k that occurs.
constexpr double kLn2By64Hi = 0x1.62e42fee00000p-7, kLn2By64Lo = 0x1.a39ef35793c76p-39;
constexpr double k64ByLn2 = 0x1.71547652b82fep+6;

// Where every step of Exp stays in its common branch: 2^e a normal number.
constexpr double kLanesLow = -708, kLanesHigh = 709;

}  // namespace

double Exp(double x) {
  if (std::isnan(x)) return x;
  if (x > 709.78) return HUGE_VAL;
  if (x < -745) return 0;
  // x = (k/64) ln 2 + r, |r| <= ln 2 / 128: e^r to r^5, whose next term is
  // below 4e-17 there.
  const double t = x * k64ByLn2;
  const int k = int(t + (t >= 0 ? 0.5 : -0.5));  // |t| < 70,000: the cast is defined
  const double kd = k;
  const double r = (x - kd * kLn2By64Hi) - kd * kLn2By64Lo;
  const double p = 1 + r * (1 + r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120)))));
  const int e = k >> 6;  // floor division: k & 63 is the non-negative rest
  const double m = kPow2[k & 63] * p;
  // 2^e built from its bits while it is a normal number; ldexp below that.
  if (e >= -1022 && e <= 1023) return m * std::bit_cast<double>(uint64_t(1023 + e) << 52);
  return std::ldexp(m, e);
}

// Four doubles side by side (two SSE2 registers on a plain x86-64 build).
typedef double Doubles4 __attribute__((vector_size(32)));

inline void Exp4(Doubles4& x) {
  typedef uint64_t Bits4 __attribute__((vector_size(32)));
  bool common = true;
  for (int i = 0; i < 4; ++i) common &= (x[i] >= kLanesLow) & (x[i] <= kLanesHigh);  // NaN fails
  if (!common) {
    for (int i = 0; i < 4; ++i) x[i] = Exp(x[i]);
    return;
  }
  // Exp's steps lane by lane, each giving the value Exp's gives, with no
  // conversion between doubles and integers (SSE2 has none for four
  // lanes): integers are taken from the bits of 1.5 * 2^52 + k, which hold
  // 2^51 + k in their low 52.
  const Bits4 sign = Bits4{} + 0x8000000000000000u;
  const Doubles4 magic = Doubles4{} + 0x1.8p52;
  auto bits = [](Doubles4 v) { return std::bit_cast<Bits4>(v); };
  auto value = [](Bits4 v) { return std::bit_cast<Doubles4>(v); };
  const Doubles4 t = x * k64ByLn2;
  // int(t + (t >= 0 ? 0.5 : -0.5)): a half of t's sign (which for -0
  // gives the same k), then truncation: the nearest integer, stepped one
  // towards zero where it lies farther out than the sum.
  const Doubles4 s = t + value((bits(t) & sign) | bits(Doubles4{} + 0.5));
  const Doubles4 nearest = (s + magic) - magic;
  const Bits4 farther = (value(bits(nearest) & ~sign) > value(bits(s) & ~sign));
  const Doubles4 kd = nearest - value(((bits(s) & sign) | bits(Doubles4{} + 1.0)) & farther);
  const Doubles4 r = (x - kd * kLn2By64Hi) - kd * kLn2By64Lo;
  const Doubles4 p = 1.0 + r * (1.0 + r * (0.5 + r * (1.0 / 6 + r * (1.0 / 24 + r * (1.0 / 120)))));
  const Bits4 low = bits(kd + magic) & 0xfffffffffffffu;  // 2^51 + k
  // k >> 6 is (low >> 6) - 2^45; 2^e is (e + 1023) << 52.
  const Bits4 scale = ((low >> 6) - (uint64_t(1) << 45) + 1023) << 52;
  Doubles4 m;
  for (int i = 0; i < 4; ++i) m[i] = kPow2[low[i] & 63];
  x = (m * p) * value(scale);
}

// With AVX2 the four lanes are one register; the same IEEE operations
// either way, so the same bits.
__attribute__((target_clones("avx2", "default"))) void ExpEach(std::span<double> x) {
  size_t i = 0;
  for (; i + 4 <= x.size(); i += 4) {
    Doubles4 lanes;
    std::memcpy(&lanes, &x[i], sizeof lanes);
    Exp4(lanes);
    std::memcpy(&x[i], &lanes, sizeof lanes);
  }
  for (; i < x.size(); ++i) x[i] = Exp(x[i]);
}

}  // namespace tavrel::view
