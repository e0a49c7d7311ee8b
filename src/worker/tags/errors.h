#pragma once

#include "base/error.h"

namespace tavrel::worker {

// A tag names a frame the harvest did not keep for its track.
inline constexpr Sentinel kErrNotTrackFrame{"worker: a frame that is not one of the track's"};

}  // namespace tavrel::worker
