// Retention: the ring pruned per camera by share and age, the disk floor,
// clip expiry by age and by the events budget, and ring deletion on request.
#include "recording/prune.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "recording/limits.h"
#include "recording/manager.h"
#include "recording/plan.h"
#include "recording/walk.h"
#include "store/events.h"
#include "store/recording.h"
#include "store/unknown_faces.h"

namespace tavrel::recording {
namespace {

constexpr int64_t kEventsModeKeepMs = 10 * 60 * 1000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kRingBatch = 64;
constexpr int64_t kFloorBatch = 32;
constexpr int64_t kClipAgeBatch = 10000;
constexpr int64_t kAllClips = 1048576;
constexpr int64_t kAllTime = 4611686018427387904;

// Removes a segment's file; true when it is gone (or never was). A row
// whose path leaves the data directory names no file of ours: only the row
// goes.
bool RemoveSegmentFile(const std::filesystem::path& data_dir, const std::string& rel) {
  const std::filesystem::path abs = data_dir / rel;
  if (RelPath(data_dir, abs) != rel) return true;
  return ::unlink(abs.c_str()) == 0 || errno == ENOENT;
}

// The segments DeleteRing works on.
std::vector<store::Segment> RingSegments(store::Store& s, std::string_view did, int64_t from, int64_t to) {
  if (!did.empty() && to > 0) return store::Segments(s, did, "", from, to);
  std::vector<store::Segment> out;
  for (store::Segment& seg : store::AllSegments(s)) {
    if ((did.empty() || seg.did == did) && (to == 0 || (seg.end_ms >= from && seg.start_ms <= to))) out.push_back(std::move(seg));
  }
  return out;
}

void DeleteMotionOf(store::Store& s, std::string_view did, int64_t from, int64_t to) {
  if (to != 0) store::DeleteMotion(s, did, from, to);
  else store::DeleteMotion(s, did, 0, kAllTime);
}

}  // namespace

Limits Manager::Limits() { return ReadLimits(*cfg_.store); }

void Manager::SetLimits(const recording::Limits& limits) { WriteLimits(*cfg_.store, limits); }

bool Manager::CanPin(std::string_view event_id) {
  const recording::Limits limits = Limits();
  int64_t bytes = store::ClipUsage(*cfg_.store).pinned_bytes;
  for (const store::EventClip& c : store::EventClips(*cfg_.store, event_id)) {
    if (c.state == "ready" && !c.pinned) bytes += c.bytes;
  }
  return bytes <= limits.pinned_bytes_limit;
}

bool Manager::DropSegment(const store::Segment& seg) {
  {
    std::lock_guard lock(mu_);
    if (auto it = readers_.find(seg.path); it != readers_.end() && it->second > 0) return false;
    for (const auto& [event, hold] : holds_) {
      if (hold.did == seg.did && seg.end_ms >= hold.from_ms) return false;
    }
  }
  if (!RemoveSegmentFile(cfg_.data_dir, seg.path)) return false;
  try {
    store::DeleteSegment(*cfg_.store, seg.id);
  } catch (const std::exception&) {
    return false;
  }
  RemoveSegmentDirs(seg.path);
  return true;
}

void Manager::PrunedBytes(const std::string& did, int64_t bytes) {
  const int64_t now = cfg_.clock->NowMs();
  int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = pruned_.try_emplace(did, PrunedTally{now, 0});
    it->second.bytes += bytes;
    if (now - it->second.since < kHourMs) return;
    total = it->second.bytes;
    pruned_.erase(it);
  }
  System({0, "storage.ring_pruned", did, now, std::to_string(total)});
}

void Manager::PruneRing() {
  recording::Limits limits;
  std::map<std::string, int64_t> usage;
  try {
    limits = Limits();
    usage = store::RingUsage(*cfg_.store);
  } catch (const std::exception&) {
    return;
  }
  const Plan plan = PlanRing(limits.ring_bytes, usage);
  WarnFit(limits, plan);
  const int64_t now = cfg_.clock->NowMs();
  try {
    store::PruneMotion(*cfg_.store, now - limits.retention_days * kDayMs);
  } catch (const std::exception&) {
  }
  for (const auto& [did, bytes] : usage) {
    auto share_it = plan.shares.find(did);
    const int64_t share = share_it != plan.shares.end() ? share_it->second : plan.default_share;
    int64_t age_ms = limits.retention_days * kDayMs;
    try {
      if (store::GetRecordingSettings(*cfg_.store, did).mode == "events") age_ms = kEventsModeKeepMs;
    } catch (const std::exception&) {
    }
    const int64_t cutoff = now - age_ms;
    int64_t used = bytes;
    while (used > 0) {
      std::vector<store::Segment> batch;
      try {
        batch = store::OldestSegments(*cfg_.store, did, kRingBatch);
      } catch (const std::exception&) {
        break;
      }
      int dropped = 0;
      bool within = false;
      for (const store::Segment& seg : batch) {
        if (used <= share && seg.end_ms >= cutoff) {
          within = true;
          break;
        }
        if (!DropSegment(seg)) continue;  // held or in use: the walk goes on
        PrunedBytes(did, seg.bytes);
        used -= seg.bytes;
        ++dropped;
      }
      if (within || dropped == 0) break;
    }
  }
  PruneForDisk();
}

void Manager::PruneForDisk() {
  int64_t free = cfg_.free_bytes();
  if (free < 0) return;
  if (free >= cfg_.disk_floor_bytes) {
    if (paused_.exchange(false)) log::Info("the disk has room again: recording resumes");
    return;
  }
  for (;;) {
    std::vector<store::Segment> batch;
    try {
      batch = store::OldestSegments(*cfg_.store, "", kFloorBatch);
    } catch (const std::exception&) {
      return;
    }
    int dropped = 0;
    for (const store::Segment& seg : batch) {
      if (free >= cfg_.disk_floor_bytes) break;
      if (!DropSegment(seg)) continue;
      free += seg.bytes;
      ++dropped;
    }
    if (dropped == 0) break;
    free = cfg_.free_bytes();
    if (free < 0) return;
    if (free >= cfg_.disk_floor_bytes) break;
  }
  if (free < cfg_.disk_floor_bytes) {
    std::vector<store::EventClip> clips;
    try {
      clips = store::ExpiringClips(*cfg_.store, INT64_MAX, kAllClips);
    } catch (const std::exception&) {
    }
    for (const store::EventClip& c : clips) {
      if (free >= cfg_.disk_floor_bytes) break;
      ExpireClipPart(c);
      free = cfg_.free_bytes();
      if (free < 0) return;
    }
  }
  if (free >= cfg_.disk_floor_bytes) {
    if (paused_.exchange(false)) log::Info("the disk has room again: recording resumes");
    return;
  }
  const int64_t now = cfg_.clock->NowMs();
  // Held, read and pinned video is never pruned: a disk they fill stops the
  // rings before it is full, as a full disk would lose the segment written.
  bool report = !low_sent_ || now - *low_sent_ > kHourMs;
  if (free < cfg_.hard_floor_bytes && !paused_.exchange(true)) {
    log::Warn("the disk is almost full: recording pauses until the disk floor is free",
              {{"free_bytes", free}, {"floor_bytes", cfg_.disk_floor_bytes}});
    report = true;
  }
  if (report) {
    low_sent_ = now;
    System({0, "storage.low", "", now, std::to_string(free)});
  }
}

void Manager::ExpireClipPart(const store::EventClip& c) {
  RemoveClipFiles(c.path);
  try {
    store::ExpireClip(*cfg_.store, c.event_id, c.part);
  } catch (const std::exception&) {
  }
}

void Manager::PruneClips() {
  recording::Limits limits;
  try {
    limits = Limits();
  } catch (const std::exception&) {
    return;
  }
  const int64_t now = cfg_.clock->NowMs();
  try {
    for (const auto& c : store::ExpiringClips(*cfg_.store, now - limits.event_retention_days * kDayMs, kClipAgeBatch)) {
      ExpireClipPart(c);
    }
  } catch (const std::exception&) {
  }
  try {
    int64_t unpinned = store::ClipUsage(*cfg_.store).unpinned_bytes;
    if (unpinned > limits.events_bytes) {
      int count = 0;
      for (const auto& c : store::ExpiringClips(*cfg_.store, INT64_MAX, kAllClips)) {
        if (unpinned <= limits.events_bytes) break;
        ExpireClipPart(c);
        unpinned -= c.bytes;
        ++count;
      }
      if (count > 0) System({0, "storage.pruned_early", "", now, std::to_string(count)});
    }
  } catch (const std::exception&) {
  }
  Reconcile();
  PruneFolders();
}

RingDeletion Manager::DeleteRing(std::string_view did, int64_t from, int64_t to) {
  RingDeletion out;
  for (const store::Segment& seg : RingSegments(*cfg_.store, did, from, to)) {
    if (DropSegment(seg)) {
      ++out.deleted_segments;
      out.deleted_bytes += seg.bytes;
    } else {
      ++out.kept_segments;
    }
  }
  {
    std::lock_guard lock(dir_mu_);
    RemoveEmptyDirs(cfg_.data_dir / "Recordings");
  }
  DeleteMotionOf(*cfg_.store, did, from, to);
  return out;
}

RingDeletion DeleteRing(store::Store& s, const std::filesystem::path& data_dir, std::string_view did, int64_t from,
                        int64_t to) {
  RingDeletion out;
  for (const store::Segment& seg : RingSegments(s, did, from, to)) {
    if (RemoveSegmentFile(data_dir, seg.path)) {
      store::DeleteSegment(s, seg.id);
      ++out.deleted_segments;
      out.deleted_bytes += seg.bytes;
    } else {
      ++out.kept_segments;
    }
  }
  RemoveEmptyDirs(data_dir / "Recordings");
  DeleteMotionOf(s, did, from, to);
  return out;
}

}  // namespace tavrel::recording
