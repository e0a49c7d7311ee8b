// The wait by which the reading of person frames, background work, yields
// to the live analysis while it sheds load.
#pragma once

#include <functional>

#include "base/cancel.h"
#include "base/clock.h"

namespace tavrel::worker {

// Waits while the analysis sheds load (level above 0), in steps of 250 ms on
// `clock`, counting the wait in `waited` (shared by one harvest and its
// walks). Gives whether to go on reading: at level 0, whether ctx is still
// running; after 20 s of waiting in all or once ctx has ended, whether the
// level is below 2.
bool HarvestYield(base::Clock& clock, const base::Deadline& ctx, base::Millis& waited,
                  const std::function<int()>& degrade_level);

}  // namespace tavrel::worker
