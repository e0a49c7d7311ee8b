// Cross-camera re-identification's fixed conditions. Callers test them with
// Error::Is, never by text.
#pragma once

#include "base/error.h"

namespace tavrel::xcam {

// Training found too few named tracks, people, or same and other pairs.
inline constexpr Sentinel kErrNotEnoughLabelled{"xcam: not enough labelled tracks to train"};

}  // namespace tavrel::xcam
