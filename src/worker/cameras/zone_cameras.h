// The cameras a restricted zone's definition binds, until the zone watcher
// lands with its own zone records.
#pragma once

#include <string>
#include <vector>

namespace tavrel::worker {

// The "did" of each "did_zones" binding; nothing for a definition that is
// not JSON or has no such list.
std::vector<std::string> ZoneCameras(const std::string& definition);

}  // namespace tavrel::worker
