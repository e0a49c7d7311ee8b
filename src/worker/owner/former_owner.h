// What a former owner leaves behind that a new owner (or nobody, after an
// owner reset) must not inherit.
#pragma once

#include "store/store.h"

namespace tavrel::worker {

// Deletes every share grant with its blocks and seen devices (throws the
// store's error), then every notify device one by one; a notify device left
// by a failure notifies nobody without grants and goes at the next change.
void ForgetSharesAndNotifyDevices(store::Store& s);

}  // namespace tavrel::worker
