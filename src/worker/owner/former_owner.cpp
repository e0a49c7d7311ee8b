#include "worker/owner/former_owner.h"

#include "store/notifications.h"
#include "store/sharing.h"

namespace tavrel::worker {

void ForgetSharesAndNotifyDevices(store::Store& s) {
  store::ClearGrants(s);
  try {
    for (const auto& d : store::NotifyDevices(s)) store::DeleteNotifyDevice(s, d.device_id);
  } catch (const std::exception&) {
    // Left for the next owner change.
  }
}

}  // namespace tavrel::worker
