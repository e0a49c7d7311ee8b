// The texts of a lock event's push and the event's rank. Pure: the caller
// fills the notification and decides whether a person's name may be shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::locks {

// Largest distance that is still written out; farther, or not a number,
// the title says only that the object moved.
inline constexpr float kMaxShownMeters = 100'000.0f;

// 3 lock_removed and lock_moved; 2 lock_touched, zone_entered,
// lock_occluded, lock_loitering; 1 lock_approaching; 0 any other kind.
// Used to gate a lock's own actions when no incident could be kept.
int64_t Rank(std::string_view kind);

// Tenths of a metre: 10 * m (the float widened, not scaled in float) to the
// nearest integer, halves away from zero. None for NaN, infinities and
// distances beyond kMaxShownMeters.
std::optional<int64_t> Tenths(float meters);

// The push texts of one lock event.
struct PushText {
  std::string category{};  // "lock_alert", or "camera_offline"
  std::string kind{};      // "lock", or "camera_offline"
  std::string loc_key{};
  std::vector<std::string> loc_args{};
  std::string level{};  // empty: the executor's default
  std::string title_loc_key{};
  std::vector<std::string> title_loc_args{};
};

// What the texts are made of; person empty for no (shown) name.
struct PushFacts {
  std::string_view kind{};
  std::string_view lock{};  // the lock's name; empty drops the title
  std::string_view camera{};
  std::string_view person{};
  float meters = 0;
};

PushText LockPushText(const PushFacts& facts);

}  // namespace tavrel::locks
