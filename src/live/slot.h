// What a session holds of each of its slots, whatever carries the picture
// (a video track, video_slot.h, or a frames data channel, frames_slot.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "live/slot_start.h"
#include "live/slot_state.h"

namespace tavrel::live {

// A tile on the viewer's screen.
struct SlotView {
  int w = 0, h = 0;              // h orders tiles; w is kept for the viewer
  std::optional<bool> visible{};  // absent counts as visible
  bool selected = false;

  bool operator==(const SlotView&) const = default;
};

// One slot's line of the statistics, for the last second.
struct SlotTile {
  int64_t bitrate = 0;  // bits
  int64_t sent = 0, dropped = 0, skipped = 0;
  int64_t queue_ms = 0;
  std::optional<SlotStart> start{};  // the last finished start
};

// A slot under automatic quality, as the bandwidth control sees it.
struct AutoSlotView {
  std::string did{};
  int view = 0;  // view tier
  int tier = 0;  // max(view, bandwidth tier), track rule applied
  bool selected = false;
  bool track = false;
  int h = 0;
  int64_t bitrate = 0;
};

class Slot {
 public:
  virtual ~Slot() = default;
  virtual const std::string& id() const = 0;
  virtual SlotState Snapshot() const = 0;
  // Pointings run on tasks: Ask (in the caller's order) before posting, and
  // a pointing whose ticket is no longer the newest does nothing.
  virtual uint64_t Ask() = 0;
  virtual void Point(const std::string& did, const std::string& quality, uint64_t ticket) = 0;
  // Once a second from the session's ticker.
  virtual void Tick(int64_t now_ms) = 0;
  virtual void Close(bool publish) = 0;
  // Takes the last second's counters (the statistics, once a second).
  virtual SlotTile TakeTile() = 0;
  // How long frames wait in the slot's data channel; 0 for a track.
  virtual base::Millis QueueDelay() { return base::Millis(0); }
  // The slot when it is under automatic quality.
  virtual std::optional<AutoSlotView> Auto() const = 0;
  // The bandwidth control's tier for it.
  virtual void SetTier(int tier) = 0;
  // Stores what the viewer asked for and moves the slot there. `did` is in
  // normal form; the caller checked the quality.
  virtual void Retarget(const std::string& did, std::string quality, std::optional<SlotView> view) = 0;
};

}  // namespace tavrel::live
