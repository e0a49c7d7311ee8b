// The recording manager: the one object through which the hub records. It
// runs one ring writer per camera and quality that may record (ring key
// "<did>|<quality>"), watches the wall clock, stores system events, counts
// readers of segment files and shuts everything down in order.
//
// Threads: every public method may be called from any thread. mu_ guards
// the ring table, reader counts, the clock watch and closed_; ring writers
// are always stopped after mu_ is released, since stopping waits for tasks
// that take it (CanFallBack). Folder creation and removal share dir_mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/zone.h"
#include "live/frame.h"
#include "recording/mp4_reader.h"
#include "store/recording.h"

namespace tavrel::recording {

class Ring;

// Subscribes fn to the camera's stream at a quality, without replay and
// without demanding that the stream already runs; returns the function that
// ends the subscription (after it returns, fn is never called again).
// Throws when the camera has no such stream now.
using SourceHook = std::function<std::function<void()>(std::string_view did, std::string_view quality,
                                                       std::function<void(const live::Frame&)> fn)>;

struct Config {
  store::Store* store = nullptr;     // required
  std::filesystem::path data_dir;    // every recording path is relative to it
  SourceHook source;                 // required
  // The camera's display name, for folder names; empty by default.
  std::function<std::string(std::string_view did)> camera_name;
  base::Zone location;               // zone of file names and dates
  base::Clock* clock = nullptr;      // the system clock when unset
  // Time since start on a monotonic clock; the steady clock when unset.
  std::function<std::chrono::nanoseconds()> mono;
  // Called with every system event after it was stored (or not).
  std::function<void(const store::SystemEvent&)> system;
};

class Manager {
 public:
  // Throws "recording: store and source are required".
  explicit Manager(Config config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops every ring and the loop; later calls do nothing.
  void Close();
  // The cameras that may record now; an empty list stops every ring.
  void Sync(const std::vector<std::string>& dids);
  // New ring writers for the camera's keys (after its settings changed).
  void Restart(std::string_view did);
  // Ring keys of the running ring writers, ascending.
  std::vector<std::string> Recording() const;
  // Of a running ring: frames dropped for a full queue, and work waiting
  // for its writer; nothing for a key that does not run.
  struct RingLoad {
    uint64_t drops = 0;
    size_t backlog = 0;
  };
  std::optional<RingLoad> Load(std::string_view key) const;

  // Reader counts of segment files (relative paths).
  void Lock(const std::vector<std::string>& paths);
  void Unlock(const std::vector<std::string>& paths);
  int Readers(std::string_view path) const;

  // Stores a system event and hands it to the system hook.
  void System(const store::SystemEvent& event);

  // Paths: relative ones use "/"; Rel refuses what is not plainly inside
  // the data directory.
  std::filesystem::path Abs(std::string_view rel) const;
  std::optional<std::string> Rel(const std::filesystem::path& abs) const;
  // The sample index of a file, cached (64 files) by size and mtime.
  FileInfo FileIndex(const std::filesystem::path& abs);

  // Folders under one lock: Create makes missing parents (0700) and opens
  // the file with flags and mode 0600, returning the descriptor or throwing.
  int Create(const std::filesystem::path& abs, int flags);
  void RemoveIfEmpty(const std::filesystem::path& dir);
  void RemoveSegmentDirs(std::string_view rel);
  void SyncFolder(const std::filesystem::path& dir);

  // The camera's folder under Recordings: its display name made safe, with
  // " (<id>)" added when another camera's recordings already use that name
  // (files are attributed to cameras by folder).
  std::string FolderOf(std::string_view did);

  // Used by the ring writers.
  const Config& config() const { return cfg_; }
  base::Clock& clock() const { return *cfg_.clock; }
  void Indexed(const store::Segment& segment);
  void WriteFailed(std::string_view did, const std::exception& e);
  // No ring of the camera records SD of its own.
  bool CanFallBack(std::string_view did) const;

 private:
  void Loop(std::stop_token stop);
  void WatchClock(int64_t now_ms);
  std::vector<std::string> WantedKeys(const std::vector<std::string>& dids);
  static void StopAll(std::vector<std::unique_ptr<Ring>>& rings);

  Config cfg_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Ring>> rings_;  // guarded by mu_
  std::map<std::string, int, std::less<>> readers_;     // guarded by mu_
  struct ClockWatch {
    int64_t wall_ms = 0;
    std::chrono::nanoseconds mono{0};
    bool set = false;
  } clock_;              // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  std::mutex dir_mu_;  // folder creation and removal

  std::mutex folders_mu_;
  std::map<std::string, std::string, std::less<>> folder_owners_;  // folder -> camera; guarded by folders_mu_
  bool folders_loaded_ = false;                                     // guarded by folders_mu_

  struct IndexEntry {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::shared_ptr<const FileInfo> info;
    int64_t used_ms = 0;
  };
  std::mutex index_mu_;
  std::map<std::string, IndexEntry> index_;  // guarded by index_mu_

  base::Signal kick_;
  std::jthread loop_;
};

}  // namespace tavrel::recording
