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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "live/frame.h"
#include "recording/clip.h"
#include "recording/limits.h"
#include "recording/mp4_reader.h"
#include "recording/plan.h"
#include "recording/prune.h"
#include "store/recording.h"
#include "store/unknown_faces.h"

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
  // Free bytes on the data directory's volume, negative when unknown;
  // unknown when unset.
  std::function<int64_t()> free_bytes;
  // How long a clip part waits for the ring to cover its end before it is
  // cut from what there is.
  std::chrono::milliseconds extract_wait{180'000};
  // The disk floor pruning keeps free, and the hard floor below which rings
  // open no segment until the disk floor is free again.
  int64_t disk_floor_bytes = kDiskFloorBytes;
  int64_t hard_floor_bytes = kHardFloorBytes;
};

// An event as clip scheduling sees it.
struct Event {
  std::string id;
  std::string did;
  std::string kind;  // "person_unknown", ...
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool open = false;  // still going on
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

  // The recording limits as stored now, and new ones (throws
  // kErrLimitsOutOfRange before writing anything, or the store's error).
  recording::Limits Limits();
  void SetLimits(const recording::Limits& limits);
  // Whether pinning the event keeps every pinned clip within the pinned
  // bytes limit: pruning never removes pinned clips, so that limit is the
  // only bound on them.
  bool CanPin(std::string_view event_id);
  // Run by the loop: the ring by share and age, then the disk floor; clip
  // expiry by age and budget, then reconcile and empty folders. Errors end a
  // step quietly; the next run retries.
  void PruneRing();
  void PruneClips();
  // Segments no reader or event needs, of the camera (every camera when
  // empty) within [from_ms, to_ms] or all when to_ms is 0, with their
  // motion spans. Throws the store's error.
  RingDeletion DeleteRing(std::string_view did, int64_t from_ms, int64_t to_ms);
  // The ring size that holds the continuous cameras `days` days within the
  // free disk; kErrRateUnknown before any continuous camera was measured.
  AutoRing AutoRingBytes(int64_t days);
  // The ring share plan for a ring size and the bytes each camera uses.
  Plan PlanRing(int64_t ring_bytes, const std::map<std::string, int64_t>& usage) const;
  // A camera's recorded bytes per day over the last day, and clip bytes per
  // day over the last week.
  Rate BytesPerDay(std::string_view did) const;
  int64_t ClipsPerDay() const;
  // The disk fell below the hard floor: rings finish their segment and
  // open none until the disk floor is free again.
  bool Paused() const { return paused_.load(); }

  // Motion now, per camera with an analysis activity (missing or false: no
  // motion); called about once a second. Spans less than 5 s apart join.
  void Motion(const std::map<std::string, bool, std::less<>>& moving);
  // The camera's motion spans within [from_ms, to_ms], the open one
  // included, clipped to the range. Throws the store's error.
  std::vector<store::MotionSpan> MotionSpans(std::string_view did, int64_t from_ms, int64_t to_ms);

  // Salvages a .part file left by a crash or a failed write: cut to its
  // last complete fragment, durations patched, renamed and indexed. With a
  // camera (the ring's own failed segment) its row is written directly.
  // A file that holds no video is removed; one that cannot be read or
  // repaired now stays for the next start.
  void RecoverPart(const std::filesystem::path& part, std::string_view did, std::string_view quality);
  // Adds the row of a recording file under Recordings that has none; false
  // when it is no recording or its camera cannot be told.
  bool IndexFile(const std::filesystem::path& abs, const std::string& rel);
  // Camera and quality of a segment path, both empty unless exactly one
  // camera owns its folder.
  std::pair<std::string, std::string> DidOfFolder(std::string_view rel);
  // Rows of missing files dropped (clip parts expired), clip files of
  // deleted events removed, unindexed segments indexed, stale clip
  // temporaries and row-less clips of ours under Events removed. Run after
  // clip expiry.
  void Reconcile();
  // Every recording removed, pinned clips kept when asked (see the package
  // Wipe); rings keep recording. Throws the store's error.
  void Wipe(bool keep_pinned);
  // A clip part's video and poster (path without extension), then its
  // folder when empty.
  void RemoveClipFiles(const std::string& path);

  // --- Event clips ---
  // An event was created or changed: it gets a hold on its camera's ring
  // from 10 s before its start, and its clip parts of 5 minutes are queued
  // as they complete (the last when it closes). Ignored for an id the store
  // does not hold, a camera id that is not normal, or a camera recording
  // nothing.
  void EventUpdate(const Event& ev);
  // The event was deleted: its hold, queued parts, clip files and clip rows
  // go. Errors are ignored.
  void DeleteEvent(std::string_view event_id);
  // Whether an event's clip still needs the ring.
  bool Holding(std::string_view event_id) const;
  // The clip parts waiting to be cut, in queue order.
  struct QueuedPart {
    std::string event_id;
    int part = 1;
    int64_t from_ms = 0;
    int64_t to_ms = 0;
    bool last = false;
    bool operator==(const QueuedPart&) const = default;
  };
  std::vector<QueuedPart> Queued() const;
  // The ring video of the camera for [from_ms, to_ms] from the keyframe at
  // or before from_ms, HD when any HD overlaps. Throws kErrNoVideo or the
  // store's error.
  std::vector<Piece> Collect(std::string_view did, int64_t from_ms, int64_t to_ms);
  // Writes the pieces (never empty) as one MP4 into the sink, holding at
  // most one fragment of samples; stats are filled as far as it got. Throws
  // the sink's or a file's error.
  void WriteClip(ByteSink& sink, const std::vector<Piece>& pieces, ClipStats& stats);
  // A download of at most ten minutes (kErrExportTooLong); kErrNoVideo for
  // an empty range or no video. Its segments keep a reader count until it
  // is destroyed.
  std::unique_ptr<Export> PrepareExport(std::string_view did, int64_t from_ms, int64_t to_ms);
  // Sample and keyframe times of a stored clip; throws the file's index
  // error.
  ClipTimes Times(const store::EventClip& clip);

  // --- Queries for the app (JSON as the API sends it) ---
  // Recorded ranges, highlights and motion of a window. Throws the store's
  // error.
  json::OrderedJson Timeline(std::string_view did, int64_t from_ms, int64_t to_ms);
  // The calendar days of a month (in the manager's zone) with video and
  // event counts. Throws the store's error.
  json::OrderedJson Days(std::string_view did, int year, int month);
  // The storage report for the cameras asked for, in that order. Throws
  // the store's error.
  json::OrderedJson Storage(const std::vector<std::string>& dids);
  // The clip state of an event; never throws.
  json::OrderedJson Clip(std::string_view event_id);

 private:
  // Which cameras a folder under Recordings belongs to: by the rows that
  // name it, else by the cameras' folder names.
  struct FolderOwners {
    std::map<std::string, std::set<std::string>, std::less<>> by_rows, by_name;
  };
  FolderOwners LoadOwners();
  std::pair<std::string, std::string> DidOfFolder(std::string_view rel, const FolderOwners& owners);
  bool IndexFile(const std::filesystem::path& abs, const std::string& rel, const FolderOwners& owners);
  void RecoverAll();

  std::set<std::string, std::less<>> RingCameras(const std::map<std::string, int64_t>& usage) const;
  void WarnFit(const recording::Limits& limits, const Plan& plan);
  bool DropSegment(const store::Segment& seg);
  void PrunedBytes(const std::string& did, int64_t bytes);
  void PruneForDisk();
  void ExpireClipPart(const store::EventClip& clip);
  void PruneFolders();

  struct ClipJob {
    uint64_t seq = 0;  // names the job across unlocked extraction
    Event ev;
    int part = 1;
    int64_t from_ms = 0;
    int64_t to_ms = 0;
    int64_t queued_ms = 0;
    bool last = false;
    bool running = false;
  };
  void QueuePartsLocked(bool closed, const Event& ev);
  bool CoveredLocked(const std::string& did, int64_t t_ms);
  void OpenParts();
  void ExtractDue();
  void Resume();
  void Extract(const ClipJob& job);
  void CopySnapshot(const std::string& event_id, const std::filesystem::path& dest);
  std::string NewClipBase(const ClipJob& job);

  struct MotionState {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    bool open = false;
    int64_t flushed_ms = 0;  // the end last written
  };
  void PutMotion(const std::string& did, MotionState& span);

  void Loop(std::stop_token stop);
  void WatchClock();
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
  // Event holds keep the ring from an event's start while its clip still
  // needs it.
  struct Hold {
    std::string did;
    int64_t from_ms = 0;
  };
  std::map<std::string, Hold, std::less<>> holds_;  // guarded by mu_
  std::vector<ClipJob> jobs_;                       // guarded by mu_, in queue order
  uint64_t next_job_ = 0;                           // guarded by mu_
  struct PrunedTally {
    int64_t since = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, PrunedTally> pruned_;       // guarded by mu_
  std::map<std::string, std::string> fit_keys_;     // guarded by mu_
  std::optional<int64_t> low_sent_;                 // loop task only
  std::atomic<bool> paused_{false};

  std::mutex dir_mu_;  // folder creation and removal

  // Never held with mu_ or dir_mu_.
  std::mutex motion_mu_;
  std::map<std::string, MotionState, std::less<>> motion_;  // guarded by motion_mu_

  std::mutex folders_mu_;
  std::map<std::string, std::string, std::less<>> folder_owners_;  // folder -> camera; guarded by folders_mu_
  bool folders_loaded_ = false;                                     // guarded by folders_mu_
  std::set<std::string, std::less<>> ambiguous_logged_;             // guarded by folders_mu_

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
