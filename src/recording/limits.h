// The five recording limits, kept in the store's meta table, and the disk
// floors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace tavrel::recording {

inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kDayMs = 86'400'000;
// Pruning keeps this much of the disk free.
inline constexpr int64_t kDiskFloorBytes = 5 * kGiB;
// Below this the rings open no new segment until kDiskFloorBytes is free.
inline constexpr int64_t kHardFloorBytes = kGiB;

inline constexpr Sentinel kErrLimitsOutOfRange{"recording: limits out of range"};

struct Limits {
  int64_t retention_days = 7;
  int64_t event_retention_days = 30;
  int64_t ring_bytes = 60 * kGiB;
  int64_t events_bytes = 30 * kGiB;
  int64_t pinned_bytes_limit = 10 * kGiB;
  bool operator==(const Limits&) const = default;
};

// A byte count from a double computation: 0 for NaN and below, INT64_MAX
// for what int64 cannot hold.
int64_t ClampBytes(double v);

// A meta value as a whole base-10 64-bit integer; nothing for anything else.
std::optional<int64_t> ParseMetaInt(std::string_view text);

// Each limit from meta; a missing, unreadable or non-positive value gives
// its default.
Limits ReadLimits(store::Store& s);
// Checks every bound (kErrLimitsOutOfRange), then writes all five values in
// one transaction.
void WriteLimits(store::Store& s, const Limits& limits);
// On the very first start (no ring size stored): the ring gets 0.6 and the
// events 0.3 of the free bytes (100 GiB when unknown). Store errors ignored.
void InitLimits(store::Store& s, int64_t free_bytes);

}  // namespace tavrel::recording
