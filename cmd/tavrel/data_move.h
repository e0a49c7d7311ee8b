// data move: the data directory to another place, by a rename on the same
// file system or a verified copy to another one, with the service that
// serves it stopped meanwhile and installed again for the new place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "platform/service_record.h"

namespace tavrel::cmd {

using platform::ReadServiceRecord;
using platform::ServiceRecord;
using platform::WriteServiceRecord;

struct MoveResult {
  std::filesystem::path from, to;
  int64_t bytes = 0;
  bool same_volume = false;
  bool service = false;
  // Set when the copy is in place but the old directory could not be
  // removed completely; the move still counts as done.
  std::string warning;
};

// What the move does outside the directories, fixed at program start so
// tests can replace it as a whole.
struct MoveHooks {
  std::function<bool(const std::filesystem::path&)> running;  // a worker answers there
  std::function<int64_t(const std::filesystem::path&)> free;  // bytes free; -1 unknown
  // Both paths on one file system (st_dev of the old directory and of the
  // new one's parent).
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> same_volume;
  std::function<void(const std::filesystem::path&, const ServiceRecord&)> stop;
  std::function<void(const std::filesystem::path&, const ServiceRecord&)> start;
};

// The hooks of the running program.
MoveHooks DefaultMoveHooks();

MoveResult MoveData(const std::filesystem::path& from, const std::filesystem::path& to, const MoveHooks& hooks);

// Total size of the regular files under dir; links and special files add
// nothing and are never followed.
int64_t DirSize(const std::filesystem::path& dir);

// Copies the tree to "<to>.partial" (regular files and directories only,
// never following a link), checks its size, renames it to `to`, then
// removes `from`. Returns the removal's failure, if any, as a warning.
std::string CopyMove(const std::filesystem::path& from, const std::filesystem::path& to, int64_t expected);

void Data(Args args);

}  // namespace tavrel::cmd
