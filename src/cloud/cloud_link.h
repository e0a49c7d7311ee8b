// cloud.json: while it exists the hub counts as linked to a cloud account.
#pragma once

#include <filesystem>
#include <optional>

#include "cloud/cloud.h"

namespace tavrel::cloud {

// The saved link, or nullopt when the hub is not linked (no file). A file
// that cannot be read or decoded throws.
std::optional<CloudLink> LoadCloudLink(const std::filesystem::path& path);

// Writes the link (two-space indented JSON, 0600) atomically: a crash leaves
// the old file or the new one, never a torn one.
void SaveCloudLink(const std::filesystem::path& path, const CloudLink& link);

}  // namespace tavrel::cloud
