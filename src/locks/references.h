// The reference pictures handed with a camera's locks: which lighting a
// picture or the hour belongs to, and the newest day and night pictures.
// Pure; the pictures are read by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"
#include "vision/img/rgb.h"
#include "vision/lock/lock.h"

namespace tavrel::locks {

// An infrared night picture is grey: sampling every 8th pixel of every 8th
// row, the mean saturation ((max - min) / max of R, G, B; 0 for a sample
// whose max is at most 8) is below 0.04. An empty picture is not one.
bool IsNightPicture(const img::RGB& pic);

// "day" from 06:00 up to but not including 18:00 in the zone, else "night".
std::string_view LightingNow(int64_t now_ms, const base::Zone& zone);

// A lock's own reference picture and its time, or none.
using OwnReferenceOf = std::function<std::optional<lock::OwnReference>(std::string_view lock_id)>;

// refs with, for each lock id in turn, its own picture (when one exists and
// is not empty) replacing Night (a night picture) or Day (any other) when
// that one is missing or older. Own passes through.
lock::References NewestReferences(lock::References refs, const std::vector<std::string>& lock_ids,
                                  const OwnReferenceOf& own_reference);

// The references of a hand-off: with no_seed, own alone (no camera
// pictures, camera not called); otherwise camera() improved by the own
// pictures of the kept locks (NewestReferences over own), then own.
lock::References HandOffReferences(bool no_seed, const std::function<lock::References()>& camera,
                                   std::map<std::string, lock::OwnReference, std::less<>> own,
                                   const std::vector<std::string>& kept_ids);

}  // namespace tavrel::locks
