#include "worker/frames/harvest_yield.h"

namespace tavrel::worker {
namespace {

constexpr base::Millis kYieldStep{250};
// At most this long in all per harvest: the analysis may shed load for
// hours, and a harvest at level 1 is still worth finishing.
constexpr base::Millis kYieldAtMost{20'000};

}  // namespace

bool HarvestYield(base::Clock& clock, const base::Deadline& ctx, base::Millis& waited,
                  const std::function<int()>& degrade_level) {
  for (;;) {
    const int level = degrade_level ? degrade_level() : 0;
    if (level <= 0) return !ctx.Passed();
    if (waited >= kYieldAtMost || ctx.Passed()) return level < 2;
    clock.SleepFor(kYieldStep, ctx.stop());
    waited += kYieldStep;
  }
}

}  // namespace tavrel::worker
