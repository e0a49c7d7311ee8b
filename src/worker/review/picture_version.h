// The version of an event picture that picture links carry ("&v="), so that
// a rewritten snapshot is fetched again rather than taken from a cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrel::worker {

// The snapshot file's modification time in Unix ns; 0 when the path is
// refused (analysis::SnapshotPath) or the file cannot be read. Never throws.
int64_t PictureMTimeNs(const std::filesystem::path& data_dir, std::string_view snapshot);

// PictureMTimeNs in Unix ms. Never throws.
int64_t PictureVersion(const std::filesystem::path& data_dir, std::string_view snapshot);

}  // namespace tavrel::worker
