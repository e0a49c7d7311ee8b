// The cameras a stored restricted-zone definition binds, read without
// opening it (the run history's visibility check).
#pragma once

#include <string>
#include <vector>

namespace tavrel::worker {

// The "did" of each "did_zones" binding; nothing for a definition that is
// not JSON or has no such list.
std::vector<std::string> ZoneCameras(const std::string& definition);

}  // namespace tavrel::worker
