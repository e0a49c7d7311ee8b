#include "worker/zones/zone_watcher.h"

namespace tavrel::worker {

void ZoneWatcher::Checkin(const FinalCheckin& /*f*/) {}

}  // namespace tavrel::worker
