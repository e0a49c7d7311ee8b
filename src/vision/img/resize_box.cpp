#include "vision/img/resize_box.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "vision/img/channels.h"
#include "vision/img/resize.h"

namespace tavrel::img {
namespace {

// The widest source picture whose column sums (2 bytes per source byte of a
// row) the summed path allocates.
constexpr int64_t kMaxSummedWidth = int64_t{1} << 16;

// The source span [lo, hi) of one destination index.
struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
  bool operator==(const Span&) const = default;
};

void BoxSpans(int64_t dst, int64_t src, std::vector<Span>& spans) {
  const double scale = double(src) / double(dst);
  spans.resize(static_cast<size_t>(dst));
  for (int64_t i = 0; i < dst; ++i) {
    const int64_t lo = int64_t(double(i) * scale);
    // An enlarged axis takes one source pixel per destination pixel.
    const int64_t hi = std::min(src, std::max(int64_t(double(i + 1) * scale), lo + 1));
    spans[size_t(i)] = {lo, hi};
  }
}

int64_t Widest(const std::vector<Span>& spans) {
  int64_t n = 0;
  for (const Span& s : spans) n = std::max(n, s.hi - s.lo);
  return n;
}

// Sixteen bytes added into sixteen 16-bit column sums per step.
typedef uint16_t Sums16 __attribute__((vector_size(32)));

// acc[k] = the sum of rows[r][k] over the `count` rows from first, stride
// bytes apart, for k < n: each sum made once in registers. One clone for
// CPUs with AVX2 (sixteen sums per instruction), one for any other;
// integer sums are the same in both.
__attribute__((target_clones("avx2", "default"))) void SumRows(const uint8_t* first, size_t stride, int64_t count,
                                                               size_t n, uint16_t* acc) {
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    Sums16 s = {};
    for (int64_t r = 0; r < count; ++r) {
      Bytes16 b;
      std::memcpy(&b, first + size_t(r) * stride + k, sizeof b);
      s += __builtin_convertvector(b, Sums16);
    }
    std::memcpy(acc + k, &s, sizeof s);
  }
  for (; k < n; ++k) {
    uint16_t s = 0;
    for (int64_t r = 0; r < count; ++r) s = uint16_t(s + first[size_t(r) * stride + k]);
    acc[k] = s;
  }
}

typedef uint32_t Wide16 __attribute__((vector_size(64)));
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint16_t Sums32 __attribute__((vector_size(64)));

// Sixteen destination pixels' bytes from the 138 row bytes at d that hold
// them: bytes 0, 1 and 2 of every nine.
[[gnu::always_inline]] inline void KeepThreeOfNine(const uint8_t* d, uint8_t* out) {
  constexpr auto lanes = std::make_index_sequence<16>{};
  const Bytes16 o[3] = {Pick48<0, 1, 2, 9, 10, 11, 18, 19, 20, 27, 28, 29, 36, 37, 38, 45>(d, lanes),
                        Pick48<0, 1, 8, 9, 10, 17, 18, 19, 26, 27, 28, 35, 36, 37, 44, 45>(d + 46, lanes),
                        Pick48<0, 7, 8, 9, 16, 17, 18, 25, 26, 27, 34, 35, 36, 43, 44, 45>(d + 92, lanes)};
  std::memcpy(out, o, sizeof o);
}

// floor(s / 9) for s < 2^15 is (s * 7282) >> 16: 7282 = (2^16 + 2) / 9, so
// the product passes s / 9 * 2^16 by s / (9 * 2^15) < 1/9, which never
// reaches the next integer. A 3 x 3 box sums at most 9 * 255.
constexpr uint32_t kNinth = 7282;

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void ThirdsRowClones(const uint8_t* top,
                                                                                         size_t stride, int64_t w,
                                                                                         uint16_t* sums, uint8_t* out) {
  const size_t n = size_t(w) * 9;
  // Down the three rows, 32 bytes at a time; the sums past the row
  // stay 0 for the steps below that read past it.
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    Bytes32 a, b, c;
    std::memcpy(&a, top + k, sizeof a);
    std::memcpy(&b, top + stride + k, sizeof b);
    std::memcpy(&c, top + 2 * stride + k, sizeof c);
    const Sums32 v =
        __builtin_convertvector(a, Sums32) + __builtin_convertvector(b, Sums32) + __builtin_convertvector(c, Sums32);
    std::memcpy(sums + k, &v, sizeof v);
  }
  for (; k < n; ++k) sums[k] = uint16_t(top[k] + top[stride + k] + top[2 * stride + k]);
  // Across, sixteen pixels at a time: a box's channel c sums the columns
  // 9 x + c, + 3 and + 6, worked out at every column (those between are
  // not kept), divided, and bytes 0 to 2 of every nine kept.
  int64_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const uint16_t* s = sums + 9 * x;
    std::array<uint8_t, 144> d;
    for (size_t j = 0; j < d.size(); j += 16) {
      Sums16 a, b, c;
      std::memcpy(&a, s + j, sizeof a);
      std::memcpy(&b, s + j + 3, sizeof b);
      std::memcpy(&c, s + j + 6, sizeof c);
      const Wide16 box = __builtin_convertvector(a + b + c, Wide16);
      const Bytes16 q = __builtin_convertvector((box * kNinth) >> 16, Bytes16);
      std::memcpy(&d[j], &q, sizeof q);
    }
    KeepThreeOfNine(d.data(), out + 3 * x);
  }
  for (; x < w; ++x) {
    for (size_t c = 0; c < 3; ++c) {
      const size_t j = size_t(9 * x) + c;
      out[3 * x + c] = uint8_t(((uint32_t(sums[j]) + sums[j + 3] + sums[j + 6]) * kNinth) >> 16);
    }
  }
}

// One divisor per destination column for boxes of `rows` source rows; a
// destination picture has at most a few distinct row counts (the floor and
// ceiling of the scale, and a clipped last row), which take turns, so the
// two last used are kept.
class ColumnDivisors {
 public:
  // Divisors for these columns from now on, the slots' storage kept.
  void Use(const std::vector<Span>& cols) {
    cols_ = &cols;
    for (Slot& s : slots_) s.rows = 0;
  }

  const std::vector<BoxDivisor>& For(int64_t rows) {
    for (Slot& s : slots_) {
      if (s.rows == rows) return s.div;
    }
    Slot& s = slots_[next_];
    next_ ^= 1;
    s.rows = rows;
    const std::vector<Span>& cols = *cols_;
    s.div.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) s.div[i] = BoxDivisor(uint64_t(rows * (cols[i].hi - cols[i].lo)));
    return s.div;
  }

 private:
  struct Slot {
    int64_t rows = 0;
    std::vector<BoxDivisor> div;
  };
  const std::vector<Span>* cols_ = nullptr;
  std::array<Slot, 2> slots_;
  int next_ = 0;
};

// Column sums of a box's rows in 16 bits, summed along each column span in
// 32 bits (every box's sum fits). Each thread keeps the sums and divisors.
void BoxAverage(const uint8_t* src, int64_t src_w, const std::vector<Span>& cols, const std::vector<Span>& rows,
                uint8_t* dst) {
  const size_t n = size_t(src_w) * 3;
  thread_local std::vector<uint16_t> col_sum;
  col_sum.resize(n);
  thread_local ColumnDivisors divisors;
  divisors.Use(cols);
  // Every column box three pixels wide, one after another.
  bool thirds = true;
  for (size_t i = 0; i < cols.size(); ++i) thirds = thirds && cols[i] == Span{int64_t(3 * i), int64_t(3 * i + 3)};
  Span last{-1, -1};
  for (const Span& row : rows) {
    if (row != last) {  // an enlarged axis repeats rows: their sums stay
      SumRows(src + size_t(row.lo) * n, n, row.hi - row.lo, n, col_sum.data());
      last = row;
    }
    const std::vector<BoxDivisor>& div = divisors.For(row.hi - row.lo);
    if (thirds) {  // the common case of a third on each side, unrolled
      const BoxDivisor d = div[0];
      for (size_t i = 0; i < cols.size(); ++i, dst += 3) {
        const uint16_t* p = &col_sum[i * 9];
        dst[0] = d(uint32_t(p[0]) + p[3] + p[6]);
        dst[1] = d(uint32_t(p[1]) + p[4] + p[7]);
        dst[2] = d(uint32_t(p[2]) + p[5] + p[8]);
      }
      continue;
    }
    for (size_t i = 0; i < cols.size(); ++i, dst += 3) {
      const uint16_t* p = &col_sum[size_t(cols[i].lo) * 3];
      const uint16_t* end = &col_sum[size_t(cols[i].hi) * 3];
      uint32_t r = 0, g = 0, b = 0;
      for (; p != end; p += 3) {
        r += p[0];
        g += p[1];
        b += p[2];
      }
      dst[0] = div[i](r);
      dst[1] = div[i](g);
      dst[2] = div[i](b);
    }
  }
}

// Each box summed on its own in 64 bits: no tables, any size.
void DirectAverage(const uint8_t* src, int64_t src_w, const std::vector<Span>& cols, const std::vector<Span>& rows,
                   uint8_t* dst) {
  const int64_t stride = src_w * 3;
  for (const Span& row : rows) {
    for (const Span& col : cols) {
      uint64_t r = 0, g = 0, b = 0;
      for (int64_t y = row.lo; y < row.hi; ++y) {
        const uint8_t* p = src + y * stride + col.lo * 3;
        for (int64_t x = col.lo; x < col.hi; ++x, p += 3) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      const uint64_t n = uint64_t((row.hi - row.lo) * (col.hi - col.lo));
      dst[0] = uint8_t(r / n);
      dst[1] = uint8_t(g / n);
      dst[2] = uint8_t(b / n);
      dst += 3;
    }
  }
}

}  // namespace

// The last step of 16 pixels reads 6 columns past them.
size_t ThirdsSums(int64_t w) { return size_t(w) * 9 + 16; }

void ThirdsRow(const uint8_t* top, size_t stride, int64_t w, uint16_t* sums, uint8_t* out) {
  std::fill(sums + 9 * w, sums + ThirdsSums(w), uint16_t(0));
  ThirdsRowClones(top, stride, w, sums, out);
}

void BoxResize(const uint8_t* src, int64_t src_w, int64_t src_h, uint8_t* dst, int64_t w, int64_t h) {
  if (src_w == 3 * w && src_h == 3 * h) {  // boxes of 3 x 3, the detectors' usual scale
    thread_local std::vector<uint16_t> sums;
    sums.resize(ThirdsSums(w));
    const size_t stride = size_t(src_w) * 3;
    for (int64_t y = 0; y < h; ++y)
      ThirdsRow(src + size_t(3 * y) * stride, stride, w, sums.data(), dst + size_t(3 * y * w));
    return;
  }
  // Each thread keeps the spans from call to call.
  thread_local std::vector<Span> cols, rows;
  BoxSpans(w, src_w, cols);
  BoxSpans(h, src_h, rows);
  const int64_t tallest = Widest(rows);
  // 16-bit column sums hold 257 rows of 255, 32-bit box sums and BoxDivisor
  // boxes of up to BoxDivisor::kMax pixels, and the column sums stay small up
  // to kMaxSummedWidth: every practical picture and scale. Anything larger
  // is summed box by box in 64 bits.
  if (src_w <= kMaxSummedWidth && tallest <= 257 && tallest * Widest(cols) <= BoxDivisor::kMax) {
    BoxAverage(src, src_w, cols, rows, dst);
  } else {
    DirectAverage(src, src_w, cols, rows, dst);
  }
}

}  // namespace tavrel::img
