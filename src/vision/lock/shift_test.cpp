#include "vision/lock/shift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tavrel::lock {
namespace {

// The score of one candidate by its definition; infinity for maps without
// edges.
double ScoreOf(const Edges& ref, const Edges& cur, int radius, int sx, int sy) {
  double sr = 0, sc = 0;
  for (float v : ref.v) sr += v;
  for (float v : cur.v) sc += v;
  const double mean_r = sr / double(ref.v.size()), mean_c = sc / double(cur.v.size());
  if (mean_r == 0 || mean_c == 0) return std::numeric_limits<double>::infinity();
  const double nr = 1 / (mean_r + 0.000001), nc = 1 / (mean_c + 0.000001);
  double sum = 0, n = 0;
  for (int y = radius + 1; y < ref.h - radius - 1; y += 2) {
    for (int x = radius + 1; x < ref.w - radius - 1; x += 2) {
      const size_t i = size_t(y * ref.w + x);
      sum += std::fabs(ref.v[i] * nr - nc * cur.v[size_t(int64_t(i) + sx + int64_t(ref.w) * sy)]);
      ++n;
    }
  }
  return (1 + 0.01 * (sx * sx + sy * sy)) * sum / n;
}

// The search by its definition: every candidate scored in full, no early
// abandon, no ordering, the tie rule applied over all of them.
Offset Exhaustive(const Edges& ref, const Edges& cur, int radius) {
  double best = std::numeric_limits<double>::infinity();
  Offset at;
  for (int sy = -radius; sy <= radius; ++sy) {
    for (int sx = -radius; sx <= radius; ++sx) {
      const double score = ScoreOf(ref, cur, radius, sx, sy);
      if (score < best || (score == best && (sy < at.sy || (sy == at.sy && sx < at.sx)))) {
        best = score;
        at = {sx, sy};
      }
    }
  }
  return at;
}

// current cell (x + dx, y + dy) holds reference cell (x, y); cells moved in
// from outside hold `fill`.
Edges Moved(const Edges& ref, int dx, int dy, float fill = 0) {
  Edges out;
  for (int y = 0; y < ref.h; ++y) {
    for (int x = 0; x < ref.w; ++x) {
      const int sx = x - dx, sy = y - dy;
      out.v[size_t(y * ref.w + x)] =
          sx >= 0 && sy >= 0 && sx < ref.w && sy < ref.h ? ref.v[size_t(sy * ref.w + sx)] : fill;
    }
  }
  return out;
}

Edges Random(std::mt19937& rng, int levels) {
  Edges e;
  std::uniform_int_distribution<int> d(0, levels - 1);
  for (float& v : e.v) v = float(d(rng));
  return e;
}

TEST(ShiftTest, FindsTheMoveOfAPicture) {
  const Luma l = *Luma::FromPixels(320, 180, [] {
    base::Bytes p(320 * 180);
    std::mt19937 rng(7);
    for (auto& b : p) b = uint8_t(rng());
    return p;
  }());
  const Edges ref = EdgesOf(l);
  for (int x = 0; x < kEdgesW; ++x) EXPECT_EQ(ref.v[size_t(x)], 0);  // border cells
  EXPECT_GT(ref.v[size_t(5 * kEdgesW + 5)], 0);
  EXPECT_EQ(Shift(ref, ref, 16), (Offset{0, 0}));
  EXPECT_EQ(Shift(ref, Moved(ref, 3, 0), 16), (Offset{3, 0}));
  EXPECT_EQ(Shift(ref, Moved(ref, -5, 7), 16), (Offset{-5, 7}));
  EXPECT_EQ(Shift(ref, Moved(ref, 6, -4), 16), (Offset{6, -4}));
}

TEST(ShiftTest, ExactTiesGoToTheSmallerSyThenSx) {
  // Columns alternate 1, 2: the current map is one column over, so every
  // odd sx fits exactly (score 0) whatever sy.
  Edges ref, cur;
  for (int y = 0; y < kEdgesH; ++y) {
    for (int x = 0; x < kEdgesW; ++x) {
      ref.v[size_t(y * kEdgesW + x)] = float(x % 2 + 1);
      cur.v[size_t(y * kEdgesW + x)] = float((x + 1) % 2 + 1);
    }
  }
  EXPECT_EQ(Shift(ref, cur, 4), (Offset{-3, -4}));
  EXPECT_EQ(Exhaustive(ref, cur, 4), (Offset{-3, -4}));
}

TEST(ShiftTest, MapsWithoutEdgesStayPut) {
  const Edges none;
  Edges some;
  some.v[size_t(40 * kEdgesW + 80)] = 5;
  // Every shift of an empty map scores the same; the tie rule would
  // otherwise report the farthest corner as a camera move.
  EXPECT_EQ(Shift(none, none, 16), (Offset{0, 0}));
  EXPECT_EQ(Shift(some, none, 16), (Offset{0, 0}));
  Edges wrong;
  wrong.v.resize(10);
  EXPECT_EQ(Shift(some, wrong, 16), (Offset{0, 0}));
}

TEST(ShiftTest, EarlyAbandonAndOrderNeverChangeTheAnswer) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 60; ++round) {
    const int levels = round % 3 == 0 ? 2 : 50;  // few levels: many exact ties
    const int radius = 2 + round % 6;
    const Edges ref = Random(rng, levels);
    Edges cur = round % 2 == 0 ? Moved(ref, int(rng() % 7) - 3, int(rng() % 7) - 3, 1) : Random(rng, levels);
    if (round % 5 == 0) {
      for (size_t i = 0; i < cur.v.size(); i += 3) cur.v[i] = float(rng() % uint32_t(levels));
    }
    ASSERT_EQ(Shift(ref, cur, radius), Exhaustive(ref, cur, radius)) << "round " << round;
  }
}

// The monitor's radius, where the candidates are given up by a bound taken
// in another order than the score's: a still view, a move found, one
// beyond reach (nothing fits, so candidates run long), unrelated maps and
// two-level maps full of exact ties.
TEST(ShiftTest, MonitorRadiusAnswersAsTheDefinition) {
  std::mt19937 rng(117);
  const Edges ref = Random(rng, 50);
  Edges noisy = ref;
  for (size_t i = 0; i < noisy.v.size(); i += 7) noisy.v[i] = float(rng() % 50);
  const Edges two = Random(rng, 2);
  const struct {
    const char* name;
    Edges ref, cur;
  } cases[] = {{"still", ref, noisy},           {"moved", ref, Moved(noisy, -4, 2, 1)},
               {"beyond", ref, Moved(ref, 30, -20, 1)}, {"unrelated", ref, Random(rng, 50)},
               {"ties", two, Moved(two, 1, 1, 0)},    {"tie levels", two, Random(rng, 2)}};
  for (const auto& c : cases) EXPECT_EQ(Shift(c.ref, c.cur, 16), Exhaustive(c.ref, c.cur, 16)) << c.name;
}

// A candidate searched after the best so far that beats it by an ulp or
// so: the current map a blend of the reference and the reference one cell
// over, weighted so that (1, 0), penalised more, scores just below (0, 0),
// which is searched first. A bound that rounds the wrong way gives (1, 0)
// up and answers (0, 0).
TEST(ShiftTest, ACandidateBetterByAnUlpStillWins) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    const Edges ref = Random(rng, 50);
    auto blend = [&](double w) {
      Edges cur = ref;
      for (int y = 0; y < ref.h; ++y) {
        for (int x = 1; x < ref.w; ++x) {
          const size_t i = size_t(y * ref.w + x);
          cur.v[i] = float(w * ref.v[i - 1] + (1 - w) * ref.v[i]);
        }
      }
      return cur;
    };
    auto second_wins = [&](double w) {
      const Edges cur = blend(w);
      return ScoreOf(ref, cur, 16, 1, 0) < ScoreOf(ref, cur, 16, 0, 0);
    };
    double lo = 0.4, hi = 0.7;  // (1, 0) loses at lo and wins at hi
    ASSERT_FALSE(second_wins(lo));
    ASSERT_TRUE(second_wins(hi));
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (second_wins(mid) ? hi : lo) = mid;
    }
    const Edges cur = blend(hi);
    const double gap = ScoreOf(ref, cur, 16, 0, 0) - ScoreOf(ref, cur, 16, 1, 0);
    EXPECT_LT(gap, 1e-9) << "seed " << seed;
    EXPECT_EQ(Exhaustive(ref, cur, 16), (Offset{1, 0})) << "seed " << seed;
    EXPECT_EQ(Shift(ref, cur, 16), (Offset{1, 0})) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tavrel::lock
