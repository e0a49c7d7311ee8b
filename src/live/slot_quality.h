// The quality rules of a slot: what the viewer asked for ("hd", "sd",
// "auto", "paused", "keyframe"), where its tile sits on the screen and the
// tier the bandwidth control imposes give the quality the hub delivers;
// and which of five moves brings a slot there. Pure functions, so the
// tables are tested without a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "live/slot.h"
#include "live/slot_state.h"

namespace tavrel::live {


// Tiers: 0 HD, 1 SD, 2 SD keyframes only, 3 paused.
inline constexpr int kTierHD = 0, kTierSD = 1, kTierKeyframes = 2, kTierPaused = 3;

// 3 when hidden, 0 when selected, else 1.
int ViewTier(const SlotView& view);
// A video track cannot show keyframes only: tier 2 becomes 3.
int TrackTier(int tier, bool track);

struct Effective {
  std::string quality;  // "hd" or "sd"
  std::string mode;     // "", "keyframe" or "paused"
  std::string reason;   // "", "view" or "bandwidth"

  bool operator==(const Effective&) const = default;
};

// `current` is the quality the slot's state shows (a pause keeps it).
Effective EffectiveQuality(const std::string& requested, const SlotView& tile, int bw_tier, bool track,
                           const std::string& current);

// What apply does, first matching case:
//  1 stay paused, only refresh the state;
//  2 pause: drop the feeds;
//  3 keep the feed (same quality, or a failed quality still waiting for its retry);
//  4 switch back to the bridge still on screen;
//  5 start a new feed (keeping the picture on screen as a bridge where it can).
struct ApplyInput {
  Effective want{};
  bool force = false;
  bool was_paused = false;
  bool same_camera = false;        // the state's camera is the target
  std::string state{};             // the state's "state"
  std::string quality{}, pending{};    // the state's quality and pending quality
  bool fallback_waits = false;     // a fallback of want.quality whose retry time has not come
  bool bridge_has_quality = false; // a bridge feed of want.quality exists
};
int ApplyCase(const ApplyInput& in);

// What a slot was asked for and what the bandwidth control imposes on it,
// kept under the slot's lock by either kind of slot.
struct SlotQuality {
  std::string requested;  // "", "hd", "sd", "auto", "paused" or "keyframe"
  SlotView tile;          // the last view the viewer sent
  int bw_tier = 0;        // the bandwidth control's tier; 0 when none
  std::string mode;       // of the last applied quality: "", "keyframe" or "paused"
  std::string reason;     // "", "view" or "bandwidth"

  // Stores a retarget (an empty quality is "hd"); true when it must
  // restart the feed: an explicit "hd" or "sd" sent again without a view.
  bool Retarget(std::string quality, const std::optional<SlotView>& view);
  // The bandwidth control's tier counts only above the view tier.
  void SetTier(int tier) { bw_tier = ViewTier(tile) < tier ? tier : 0; }
  Effective Want(bool track, const std::string& current) const {
    return EffectiveQuality(requested, tile, bw_tier, track, current);
  }
  // The state's requested, mode and reason (`fallback` when no reason).
  void Refresh(SlotState& s, const std::string& fallback) const;
  // The slot as the bandwidth control sees it; none unless "auto".
  std::optional<AutoSlotView> Auto(const std::string& did, bool track, int64_t bitrate) const;
};

// The wait before a failed quality is tried again after `fails` earlier
// failures in a row: 30 s doubling to at most 300 s.
int64_t RetryDelayMs(int fails);

}  // namespace tavrel::live
