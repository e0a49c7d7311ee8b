#include "data_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "launch.h"
#include "platform/admin_socket.h"
#include "platform/machine.h"
#include "service.h"
#include "store/secure.h"
#include "worker/admin/journal.h"
#include "worker/hub/serve_flags.h"

namespace tavrel::cmd {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: tavrel data move -data <current> -to <new>\n"
    "\n"
    "Moves the data directory. A worker running as a service (\"tavrel service\n"
    "install\") is stopped and installed again for the new directory; any other\n"
    "running worker must be stopped first.\n";

// Whether `inner` is `outer` or lies inside it.
bool Within(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && (rel == "." || *rel.begin() != "..");
}

bool SameDevice(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  fs::permissions(to, fs::status(from).permissions() | fs::perms::owner_all);
  // The iterator never descends through a link to a directory.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      fs::create_directory(target);
      fs::permissions(target, st.permissions() | fs::perms::owner_all);
    } else if (fs::is_regular_file(st)) {
      // Synced all at once below: a sync per file costs five times the copy.
      CopyFile(it->path(), target, st.permissions() & fs::perms::all, false);
    }
    // Links, devices, pipes and sockets are not data: left out.
  }
}

// Flushes the file system that holds dir, so the copy is on disk before
// it replaces anything.
void SyncFileSystem(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error("sync " + dir.string() + ": " + std::strerror(errno));
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw Error("sync " + dir.string() + ": " + std::strerror(err));
}

}  // namespace

int64_t DirSize(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

std::string CopyMove(const fs::path& from, const fs::path& to, int64_t expected) {
  const fs::path partial = to.string() + ".partial";
  std::error_code ec;
  fs::remove_all(partial, ec);
  try {
    CopyTree(from, partial);
    SyncFileSystem(partial);
  } catch (...) {
    fs::remove_all(partial, ec);
    throw;
  }
  const int64_t copied = DirSize(partial);
  if (copied != expected) {
    fs::remove_all(partial, ec);
    throw Error("copy incomplete: " + std::to_string(copied) + " of " + std::to_string(expected) + " bytes");
  }
  fs::rename(partial, to, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove_all(partial, ec);
    throw Error("rename " + partial.string() + ": " + why);
  }
  try {
    base::SyncDir(to.parent_path());
  } catch (const std::exception&) {
    // The rename stands; the next sync of the disk records it.
  }
  // The data is whole in its new place: a leftover of the old one is only
  // worth a warning.
  fs::remove_all(from, ec);
  if (ec) return "the old data directory " + from.string() + " could not be removed completely: " + ec.message();
  return "";
}

MoveResult MoveData(const fs::path& from_arg, const fs::path& to_arg, const MoveHooks& hooks) {
  const fs::path from = fs::absolute(from_arg).lexically_normal();
  const fs::path to = fs::absolute(to_arg).lexically_normal();
  if (!fs::is_directory(from)) throw Error(from.string() + " is not a data directory");
  if (Within(to, from)) throw Error("the new directory cannot be the data directory or inside it");
  if (Within(from, to)) throw Error("the new directory cannot contain the data directory");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to))) {
    if (!fs::is_directory(fs::symlink_status(to))) throw Error(to.string() + " exists and is not empty");
    if (!fs::is_empty(to)) throw Error(to.string() + " exists and is not empty");
  }
  const fs::path parent = to.parent_path();
  fs::create_directories(parent);
  const std::optional<ServiceRecord> record = ReadServiceRecord(from);
  if (!record && hooks.running(from)) {
    throw Error(
        "a worker is running on this directory: stop the worker first (or install it with \"tavrel service "
        "install\")");
  }
  MoveResult result;
  result.from = from;
  result.to = to;
  result.bytes = DirSize(from);
  result.same_volume = hooks.same_volume(from, parent);
  if (!result.same_volume) {
    const int64_t free = hooks.free(parent);
    const int64_t needed = result.bytes + result.bytes / 20;
    if (free >= 0 && free < needed) {
      throw Error("not enough space at " + parent.string() + ": " + std::to_string(free) + " bytes free, " +
                  std::to_string(needed) + " needed");
    }
  }
  if (record) {
    result.service = true;
    try {
      hooks.stop(from, *record);
    } catch (const std::exception& e) {
      throw Wrap("stopping the service", e);
    }
  }
  fs::remove(to, ec);
  try {
    bool renamed = false;
    if (result.same_volume) {
      fs::rename(from, to, ec);
      // Two mounts of one file system still refuse a rename: copy then.
      if (ec && ec != std::errc::cross_device_link) throw Error("rename " + from.string() + ": " + ec.message());
      renamed = !ec;
    }
    if (!renamed) {
      result.same_volume = false;
      result.warning = CopyMove(from, to, result.bytes);
    }
  } catch (const std::exception& e) {
    if (record) {
      try {
        hooks.start(from, *record);
      } catch (const std::exception& again) {
        throw Error(std::string(e.what()) + "; starting the service again failed too: " + again.what());
      }
    }
    throw;
  }
  try {
    store::SecureDir(to);
  } catch (const std::exception&) {
    // The data is in place; its modes are narrowed by the next start.
  }
  worker::Journal(to, "data.move", "cli", {from.string(), to.string()});
  if (record) {
    try {
      hooks.start(to, *record);
    } catch (const std::exception& e) {
      throw Wrap("moved, but the service did not start", e);
    }
  }
  return result;
}

MoveHooks DefaultMoveHooks() {
  MoveHooks h;
  h.running = [](const fs::path& dir) { return platform::AdminRunning(dir); };
  h.free = [](const fs::path& dir) { return platform::DiskFree(dir); };
  h.same_volume = SameDevice;
  h.stop = [](const fs::path& dir, const ServiceRecord& r) {
    if (r.manager == "bundle") {
      HoldAgent(r);
      return;
    }
    UninstallServiceFor(ServiceFromRecord(r, dir.string()));
    // The worker's socket goes when it has stopped.
    for (int i = 0; i < 100 && platform::AdminRunning(dir); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  h.start = [](const fs::path& dir, const ServiceRecord& r) {
    if (r.manager == "bundle") {
      ReleaseAgent(dir, r);
      return;
    }
    InstallServiceFor(ServiceFromRecord(r, dir.string()));
  };
  return h;
}

void Data(Args args) {
  if (args.empty() || args[0] != "move") {
    std::fputs(kUsage, stderr);
    std::exit(2);
  }
  base::FlagSet flags("data move");
  std::string data, to;
  worker::DataFlag(flags, &data);
  flags.String("to", &to, "", "the new data directory: must not exist, or be empty");
  ParseOrExit(flags, args.subspan(1));
  if (to.empty()) throw Error("-to is required");
  MoveResult r = MoveData(data, to, DefaultMoveHooks());
  if (!r.warning.empty()) std::fprintf(stderr, "warning: %s\n", r.warning.c_str());
  nlohmann::ordered_json j = {{"from", r.from.string()},
                              {"to", r.to.string()},
                              {"bytes", r.bytes},
                              {"same_volume", r.same_volume},
                              {"service", r.service}};
  std::printf("%s\n", j.dump().c_str());
}

}  // namespace tavrel::cmd
