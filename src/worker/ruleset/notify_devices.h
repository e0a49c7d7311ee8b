// The registered notify devices as the action executor sees them: which
// phones a push goes to, their badge counts, and the thumbnail and picture
// key sealed for each phone alone.
//
// A store failure never fails a push: no targets, no badge, or a field
// left empty. Any thread may call (the store serialises itself).
#pragma once

#include <string>
#include <vector>

#include "actions/run.h"
#include "store/notifications.h"
#include "store/store.h"
#include "worker/ruleset/notify_seal.h"

namespace tavrel::worker {

// A push fans out to at most this many phones, the first registered.
inline constexpr size_t kMaxPushDevices = 50;

class NotifyDeviceSet final : public actions::Devices {
 public:
  NotifyDeviceSet(store::Store& store, NotifySealer& sealer) : store_(store), sealer_(sealer) {}

  // The owner's phones when owner, and the phones of the accounts, by
  // registration; none when the store cannot be read.
  std::vector<store::NotifyDevice> Targets(bool owner, const std::vector<std::string>& accounts);
  bool Wants(bool owner, const std::vector<std::string>& accounts) override;
  void PerDevice(actions::Notification& push, bool owner, const std::vector<std::string>& accounts,
                 const base::Bytes* thumb, const actions::PicKey* pic, bool unseen) override;

 private:
  store::Store& store_;
  NotifySealer& sealer_;
};

}  // namespace tavrel::worker
