// Ring deletion when no manager runs, and what a deletion did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/store.h"

namespace tavrel::recording {

struct RingDeletion {
  int deleted_segments = 0;
  int64_t deleted_bytes = 0;
  int kept_segments = 0;
};

// The camera's segments (every camera's when did is empty) overlapping
// [from_ms, to_ms], or all of them when to_ms is 0, removed with their rows
// and motion spans; a file that cannot be removed keeps its row and counts
// as kept. Throws the store's error.
RingDeletion DeleteRing(store::Store& s, const std::filesystem::path& data_dir, std::string_view did, int64_t from_ms,
                        int64_t to_ms);

}  // namespace tavrel::recording
