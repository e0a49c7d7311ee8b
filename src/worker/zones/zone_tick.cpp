#include "worker/zones/zone_watcher.h"

namespace tavrel::worker {

void ZoneWatcher::Tick() {}

void ZoneWatcher::Loop(std::stop_token /*stop*/) {}

}  // namespace tavrel::worker
