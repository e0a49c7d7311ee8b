#include "worker/zones/zone_watcher.h"

namespace tavrel::worker {

void ZoneWatcher::Track(const analysis::TrackPath& /*update*/, const zones::Regions& /*camera_zones*/) {}

}  // namespace tavrel::worker
