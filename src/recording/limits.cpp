#include "recording/limits.h"

#include <charconv>
#include <string>

#include "store/meta_batch.h"

namespace tavrel::recording {
namespace {

constexpr std::string_view kRetentionDays = "rec_retention_days";
constexpr std::string_view kEventRetentionDays = "rec_event_retention_days";
constexpr std::string_view kRingBytes = "rec_ring_bytes";
constexpr std::string_view kEventsBytes = "rec_events_bytes";
constexpr std::string_view kPinnedBytesLimit = "rec_pinned_bytes_limit";
constexpr int64_t kUnknownFreeBytes = 100 * kGiB;

int64_t MetaInt(store::Store& s, std::string_view key, int64_t fallback) {
  const std::optional<int64_t> v = ParseMetaInt(s.Meta(key));
  return v && *v >= 1 ? *v : fallback;
}

}  // namespace

int64_t ClampBytes(double v) {
  if (!(v > 0)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> ParseMetaInt(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v, 10);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return v;
}

Limits ReadLimits(store::Store& s) {
  const Limits d;
  return {MetaInt(s, kRetentionDays, d.retention_days), MetaInt(s, kEventRetentionDays, d.event_retention_days),
          MetaInt(s, kRingBytes, d.ring_bytes), MetaInt(s, kEventsBytes, d.events_bytes),
          MetaInt(s, kPinnedBytesLimit, d.pinned_bytes_limit)};
}

void WriteLimits(store::Store& s, const Limits& l) {
  if (l.retention_days < 1 || l.retention_days > 90 || l.event_retention_days < 1 || l.event_retention_days > 365 ||
      l.ring_bytes < kGiB || l.events_bytes < kGiB || l.pinned_bytes_limit < kGiB) {
    throw Error(kErrLimitsOutOfRange);
  }
  store::SetMetaValues(s, {{std::string(kRetentionDays), std::to_string(l.retention_days)},
                           {std::string(kEventRetentionDays), std::to_string(l.event_retention_days)},
                           {std::string(kRingBytes), std::to_string(l.ring_bytes)},
                           {std::string(kEventsBytes), std::to_string(l.events_bytes)},
                           {std::string(kPinnedBytesLimit), std::to_string(l.pinned_bytes_limit)}});
}

void InitLimits(store::Store& s, int64_t free_bytes) {
  try {
    if (!s.Meta(kRingBytes).empty()) return;
    const double free = static_cast<double>(free_bytes > 0 ? free_bytes : kUnknownFreeBytes);
    store::SetMetaValues(s, {{std::string(kRingBytes), std::to_string(ClampBytes(0.6 * free))},
                             {std::string(kEventsBytes), std::to_string(ClampBytes(0.3 * free))}});
  } catch (const std::exception&) {
  }
}

}  // namespace tavrel::recording
