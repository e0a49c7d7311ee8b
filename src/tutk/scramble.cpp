#include "tutk/scramble.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/error.h"
#include "tutk/wire.h"

namespace tavrel::tutk {
namespace {

// Only the first 16 bytes of the protocol's key text take part.
constexpr char kKey[] = "Mordant quinces fly over Zebu 7!";
constexpr size_t kBlock = 16;

constexpr std::array<uint8_t, 16> kP16{11, 9, 8, 15, 13, 10, 12, 14, 2, 1, 5, 0, 6, 4, 7, 3};
constexpr std::array<uint8_t, 8> kP8{7, 4, 3, 2, 1, 6, 5, 0};
constexpr std::array<uint8_t, 4> kP4{2, 3, 0, 1};
constexpr std::array<uint8_t, 2> kP2{1, 0};

// Output byte j = input byte p[j]; every table is its own inverse.
void Permute(uint8_t* b, size_t n) {
  const uint8_t* p = n == 16 ? kP16.data() : n == 8 ? kP8.data() : n == 4 ? kP4.data() : n == 2 ? kP2.data() : nullptr;
  if (!p) return;
  std::array<uint8_t, 16> in;
  std::memcpy(in.data(), b, n);
  for (size_t j = 0; j < n; ++j) b[j] = in[p[j]];
}

void XorKey(uint8_t* b, size_t n) {
  for (size_t k = 0; k < n; ++k) b[k] ^= static_cast<uint8_t>(kKey[k]);
}

// Rotates little-endian word i of the block by base + 4i bits.
void RotateWords(uint8_t* b, int base, bool right) {
  std::span<uint8_t> s(b, kBlock);
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = Get32(s, 4 * i);
    Put32(s, 4 * i, right ? std::rotr(w, base + 4 * i) : std::rotl(w, base + 4 * i));
  }
}

void Prepare(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  if (dst.size() < src.size()) throw Error("tutk: scramble buffer too small");
  if (dst.data() != src.data()) std::memmove(dst.data(), src.data(), src.size());
}

}  // namespace

std::span<uint8_t> TransCodePartial(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  Prepare(dst, src);
  const size_t n = src.size();
  size_t at = 0;
  for (; at + kBlock <= n; at += kBlock) {
    uint8_t* b = dst.data() + at;
    RotateWords(b, 1, true);
    XorKey(b, kBlock);
    Permute(b, kBlock);
    RotateWords(b, 3, true);
  }
  XorKey(dst.data() + at, n - at);
  Permute(dst.data() + at, n - at);
  return dst.first(n);
}

std::span<uint8_t> ReverseTransCodePartial(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  Prepare(dst, src);
  const size_t n = src.size();
  size_t at = 0;
  for (; at + kBlock <= n; at += kBlock) {
    uint8_t* b = dst.data() + at;
    RotateWords(b, 3, false);
    Permute(b, kBlock);
    XorKey(b, kBlock);
    RotateWords(b, 1, false);
  }
  Permute(dst.data() + at, n - at);
  XorKey(dst.data() + at, n - at);
  return dst.first(n);
}

std::vector<uint8_t> Scrambled(std::span<const uint8_t> src) {
  std::vector<uint8_t> out(src.size());
  TransCodePartial(out, src);
  return out;
}

std::vector<uint8_t> Descrambled(std::span<const uint8_t> src) {
  std::vector<uint8_t> out(src.size());
  ReverseTransCodePartial(out, src);
  return out;
}

void XXTEADecrypt(std::span<uint8_t> dst, std::span<const uint8_t> src, std::span<const uint8_t> key) {
  if (dst.size() < 16 || src.size() < 16 || key.size() < 16) throw Error("tutk: xxtea needs 16-byte blocks and key");
  constexpr uint32_t kDelta = 0x9E3779B9;
  constexpr int kWords = 4;
  constexpr int kRounds = 6 + 52 / kWords;
  std::array<uint32_t, kWords> v;
  std::array<uint32_t, kWords> k;
  for (int i = 0; i < kWords; ++i) {
    v[i] = Get32(src, 4 * i);
    k[i] = Get32(key, 4 * i);
  }
  uint32_t sum = kRounds * kDelta;
  uint32_t y = v[0];
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t e = (sum >> 2) & 3;
    for (int p = kWords - 1; p >= 0; --p) {
      const uint32_t z = v[(p + kWords - 1) % kWords];
      v[p] -= (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
      y = v[p];
    }
    sum -= kDelta;
  }
  for (int i = 0; i < kWords; ++i) Put32(dst, 4 * i, v[i]);
}

}  // namespace tavrel::tutk
