// Cross-camera re-identification's fixed conditions. Callers test them with
// Error::Is, never by text.
#pragma once

#include "base/error.h"

namespace tavrel::xcam {

// The look store was opened or sealed without a gallery key.
inline constexpr Sentinel kErrNoKey{"xcam: no key"};
// A stored sealed value shorter than its nonce.
inline constexpr Sentinel kErrSealedTooShort{"xcam: sealed data too short"};
// A sealed value that does not open: another key, moved to another record, or
// changed.
inline constexpr Sentinel kErrNotAuthentic{"xcam: message authentication failed"};
// Erase removed the tracks but not the models file.
inline constexpr Sentinel kErrModelsNotErased{"xcam: models not erased"};
// The look store was used after Close.
inline constexpr Sentinel kErrStoreClosed{"xcam: look store closed"};

// Training found too few named tracks, people, or same and other pairs.
inline constexpr Sentinel kErrNotEnoughLabelled{"xcam: not enough labelled tracks to train"};

}  // namespace tavrel::xcam
