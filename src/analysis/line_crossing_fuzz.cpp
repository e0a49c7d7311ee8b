// A line and a path through LineCrossing: any numbers (NaN and infinities
// included) keep the side in {-1, 0, 1} and cross only on a confirmed change.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/line_crossing.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 * sizeof(double)) return 0;
  double v[4];
  std::memcpy(v, data, sizeof v);
  data += sizeof v;
  size -= sizeof v;
  const analysis::LinePoint a{v[0], v[1]}, b{v[2], v[3]};
  analysis::LineCrossing state;
  for (; size >= 2 * sizeof(float) + sizeof(int32_t); size -= 2 * sizeof(float) + sizeof(int32_t)) {
    vision::pipeline::PathPoint p;
    int32_t ts = 0;
    std::memcpy(&p.x, data, sizeof(float));
    std::memcpy(&p.y, data + sizeof(float), sizeof(float));
    std::memcpy(&ts, data + 2 * sizeof(float), sizeof ts);
    data += 2 * sizeof(float) + sizeof ts;
    p.ts_ms = ts;
    const int8_t before = state.Side();
    const auto r = state.Step(p, a, b);
    const int8_t side = state.Side();
    if (side < -1 || side > 1) std::abort();
    if (r.changed != (side != before)) std::abort();
    if (r.crossed && (!r.changed || before == 0)) std::abort();
    (void)analysis::CrossesSegment(p.x, p.y, p.y, p.x, a, b);
  }
  return 0;
}
