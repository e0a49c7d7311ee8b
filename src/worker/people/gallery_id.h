// The form of gallery ids in paths, bodies and queries: "<prefix>_" and 16
// lower-case hex digits ("per", "grp", "smp", "job"), and the fixed family
// group "grp_family". Pure; any thread.
#pragma once

#include <string_view>

namespace tavrel::worker {

bool ValidGalleryID(std::string_view prefix, std::string_view id);

}  // namespace tavrel::worker
