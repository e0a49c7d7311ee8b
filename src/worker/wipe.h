// The factory reset's wipe of the data directory, made safe against a
// process that ends between answering the reset and wiping: the reset is
// first marked in the data directory, the wipe removes the mark last, and
// a worker built over a marked directory finishes the wipe first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::worker {

// Left in the data directory by a factory reset that was answered but not
// yet carried out; the wipe removes it last, and a new worker finding it
// finishes the wipe first. Holds the via of the reset.
inline constexpr std::string_view kResetMarker = "reset-pending";

// Writes the mark (atomically, owner-only) naming the reset's via. Throws
// tavrel::Error when it cannot be written.
void MarkReset(const std::filesystem::path& data_dir, std::string_view via);

// The via of a marked, unfinished reset; nothing when the directory holds
// no mark. An unreadable mark counts as a reset asked through the API.
std::optional<std::string> PendingReset(const std::filesystem::path& data_dir);

// Wipes the data directory (the store's entries, then the mark), then
// starts the admin journal with the factory entry and removes a session
// file kept outside the data directory; those last two are best effort.
// Throws kErrResetIncomplete with the wipe's errors, leaving the mark.
void FinishFactoryReset(const std::filesystem::path& data_dir, const std::filesystem::path& session_path,
                        std::string_view via);

}  // namespace tavrel::worker
