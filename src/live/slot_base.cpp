#include "live/slot_base.h"

namespace tavrel::live {

void SlotBase::Retarget(const std::string& did, std::string quality, std::optional<SlotView> view) {
  bool force;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    force = q_.Retarget(std::move(quality), view);
  }
  Apply(did, force);
}

void SlotBase::SetTier(int tier) {
  std::string did;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    q_.SetTier(tier);
    did = st_.did;
  }
  Apply(did, false);
}

std::optional<AutoSlotView> SlotBase::Auto() const {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  return q_.Auto(st_.did, is_track_, AutoBitrateLocked());
}

ApplyInput SlotBase::BeginApplyLocked(const std::string& did, bool force) {
  Effective want = q_.Want(is_track_, st_.quality);
  bool was_paused = q_.mode == "paused";
  q_.mode = want.mode;
  q_.reason = want.reason;
  return {.want = std::move(want),
          .force = force,
          .was_paused = was_paused,
          .same_camera = st_.did == did,
          .state = st_.state,
          .quality = st_.quality,
          .pending = st_.pending};
}

}  // namespace tavrel::live
