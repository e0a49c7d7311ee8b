// What both kinds of slot (video_slot.h, frames_slot.h) share: the slot's
// lock, its state and its quality, and the quality moves that end in the
// slot's own Apply: a retarget from the viewer, a tier from the bandwidth
// control, and the view of an "auto" slot that control weighs.
//
// Locks: mu_ guards closed_, st_ and q_, and whatever a slot adds under it.
// Retarget and SetTier release it before calling Apply.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "live/slot.h"
#include "live/slot_quality.h"
#include "live/slot_state.h"

namespace tavrel::live {

class SlotBase : public Slot {
 public:
  void Retarget(const std::string& did, std::string quality, std::optional<SlotView> view) final;
  void SetTier(int tier) final;
  std::optional<AutoSlotView> Auto() const final;
  // Moves the slot to its effective quality; returns the case taken (see
  // ApplyCase), 0 on a closed slot.
  virtual int Apply(const std::string& did, bool force) = 0;

 protected:
  // `track`: the slot is a video track, which cannot show keyframes only.
  explicit SlotBase(bool track) : is_track_(track) {}

  // Under mu_, on an open slot: takes the effective quality as the applied
  // mode and reason, and returns the input of ApplyCase as far as the state
  // tells it (a slot with a bridge adds the rest).
  ApplyInput BeginApplyLocked(const std::string& did, bool force);
  // Under mu_: the bitrate the bandwidth control weighs for the slot.
  virtual int64_t AutoBitrateLocked() const = 0;

  const bool is_track_;
  mutable std::mutex mu_;
  bool closed_ = false;
  SlotState st_;
  SlotQuality q_;
};

}  // namespace tavrel::live
