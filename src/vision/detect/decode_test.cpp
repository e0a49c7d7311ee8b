#include "vision/detect/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "base/coco.h"

namespace tavrel::vision::detect {
namespace {

// Greedy suppression written out plainly: every object against every kept
// one.
std::vector<Object> PlainSuppress(std::vector<Object> objs, float nms, bool by_label) {
  std::stable_sort(objs.begin(), objs.end(), [](const Object& a, const Object& b) { return a.score > b.score; });
  std::vector<Object> kept;
  for (const Object& o : objs) {
    bool drop = false;
    for (const Object& k : kept) {
      const bool same = by_label ? k.label == o.label : k.cls == o.cls;
      drop = drop || (same && k.box.IoU(o.box) > nms);
    }
    if (!drop) kept.push_back(o);
  }
  return kept;
}

bool Same(const std::vector<Object>& a, const std::vector<Object>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Object& x, const Object& y) {
    // Bit for bit, so NaN boxes compare too.
    return std::memcmp(&x.box, &y.box, sizeof x.box) == 0 && x.score == y.score && x.cls == y.cls && x.label == y.label;
  });
}

TEST(Suppress, EqualsThePlainGreedyWalk) {
  std::mt19937 rng(110);
  std::uniform_real_distribution<float> pos(-50, 700), size(1, 300), score(0, 1);
  std::uniform_int_distribution<int> cls(0, 3), label(0, 4), dice(0, 99);
  for (int round = 0; round < 200; ++round) {
    std::vector<Object> objs;
    const int n = 1 + round * 3;
    for (int i = 0; i < n; ++i) {
      const float x = pos(rng), y = pos(rng);
      Object o{{x, y, x + size(rng), y + size(rng)}, score(rng), Class(cls(rng)), base::kCocoNames[label(rng)]};
      const int d = dice(rng);
      if (d < 10) o.score = 0.5f;                                   // ties keep their order
      if (d == 10) o.box = objs.empty() ? o.box : objs.back().box;  // twins
      if (d == 11) o.box.x1 = std::nanf("");
      if (d == 12) o.box = {o.box.x0, o.box.y0, o.box.x0 + 1e6f, o.box.y0 + 1e6f};  // huge
      objs.push_back(o);
    }
    for (float nms : {0.45f, 0.0f, 0.9f, -0.1f}) {
      for (bool by_label : {false, true}) {
        std::vector<Object> got = objs;
        Suppress(got, nms, by_label);
        ASSERT_TRUE(Same(got, PlainSuppress(objs, nms, by_label)))
            << "round " << round << " nms " << nms << " by_label " << by_label;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::vision::detect
