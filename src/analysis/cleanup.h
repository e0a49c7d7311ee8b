// Clean-up of old events: their rows and their picture files, by age, and
// the alert latency recorders that the action runs fill.
//
// Threads: RemoveExpiredEvents takes no lock of the engine; it touches only
// closed, unpinned rows and their files, so it may run on any task beside
// the engine. AlertRecorders lock themselves.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>

#include "store/store.h"
#include "vision/runtime/stats.h"

namespace tavrel::analysis {

// Events deleted per transaction.
inline constexpr int64_t kCleanupBatch = 500;

struct CleanupResult {
  int64_t removed = 0;         // events deleted, also when an error ended the work
  std::exception_ptr error{};  // the store's error that ended it; null when all went
};

// Deletes the events that store::ExpiredEvents gives for cutoff_ms (whole
// displayed events with their members, and rows never reviewed), in
// batches of 500, each in one transaction, then removes each deleted row's
// snapshot, face crop and cached thumbnails. Stops after a batch of fewer
// than 500. A store error ends it with the count so far; the files of a
// batch whose deletion failed stay. File removal errors are ignored.
CleanupResult RemoveExpiredEvents(store::Store& store, const std::filesystem::path& data_dir, int64_t cutoff_ms);

// How quickly alerts reach the notifier, recorded per notify action.
struct AlertLatency {
  vision::runtime::Stats alert{};        // occurrence time -> "notify_start"
  vision::runtime::Stats notify_call{};  // "notify_start" -> "notify_end"
};

struct AlertRecorders {
  vision::runtime::Recorder alert{};
  vision::runtime::Recorder notify_call{};

  AlertLatency Snapshot() const { return {alert.Snapshot(), notify_call.Snapshot()}; }
};

}  // namespace tavrel::analysis
