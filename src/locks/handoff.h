// Turning stored locks into the lock monitor's records, the change
// signature of a camera's set, and the bookkeeping that decides which
// cameras are handed to the analysis again. Pure: rows, the time and the
// zone come in; nothing here reads the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"
#include "locks/definition.h"
#include "store/locks.h"
#include "vision/lock/lock.h"

namespace tavrel::locks {

// The lock's sensitivity after automatic tuning when a tuning record
// applies to the configured one, else empty (the configured one is used).
// Unset: no tuning.
using Tuned = std::function<std::string(std::string_view lock_id, std::string_view configured)>;

// The monitor's record of a stored lock at now_ms (Armed by LockArmed); none
// when the lock cannot be watched: its definition or shape does not decode,
// it has no zone, the zone has no include shape, or it is one polygon
// without exclusions of fewer than 3 points. A box gives Box alone; a zone
// gives its bounds, the compiled zone and, for one polygon without
// exclusions, Polygon. Never throws.
std::optional<lock::Lock> LockOf(const store::StoredLock& row, const LockDef& def, int64_t now_ms,
                                 const base::Zone& zone, const Tuned& tuned = {});
// The same, decoding the row's definition (no secrets needed).
std::optional<lock::Lock> LockOf(const store::StoredLock& row, int64_t now_ms, const base::Zone& zone,
                                 const Tuned& tuned = {});

// The records of the rows that can be watched, in the rows' order.
std::vector<lock::Lock> LockRecords(const std::vector<store::StoredLock>& rows, int64_t now_ms, const base::Zone& zone,
                                    const Tuned& tuned = {});

// The change signature of a camera's records: the JSON text of the list,
// every field of every record in order, the compiled zone only by its
// presence ({} or null).
std::string LockSignature(const std::vector<lock::Lock>& records);

// Camera id -> its records, for rows ordered by camera (AllLocks); cameras
// none of whose locks can be watched are absent.
std::map<std::string, std::vector<lock::Lock>, std::less<>> RecordsByCamera(const std::vector<store::StoredLock>& rows,
                                                                            int64_t now_ms, const base::Zone& zone,
                                                                            const Tuned& tuned = {});

// The signatures last handed to the analysis and the cameras whose next
// hand-off carries no camera day/night pictures. Not thread-safe: its
// owner guards it with its mutex and calls nothing else meanwhile.
class HandOffMarks {
 public:
  // Records the signature of the set just built for the camera.
  void Record(std::string_view did, std::string sig);
  // The recorded signature; empty when none.
  std::string_view Recorded(std::string_view did) const;
  // A lock of the camera was re-referenced without a capture.
  void MarkNoSeed(std::string_view did);
  // Whether the camera was marked, clearing the mark.
  bool TakeNoSeed(std::string_view did);

 private:
  std::map<std::string, std::string, std::less<>> sig_;
  std::map<std::string, bool, std::less<>> no_seed_;
};

// One pass of the schedule loop: the cameras (of rows ordered by camera)
// whose signature now differs from the recorded one, in camera order.
std::vector<std::string> ChangedCameras(const std::vector<store::StoredLock>& rows, int64_t now_ms,
                                        const base::Zone& zone, const HandOffMarks& marks, const Tuned& tuned = {});

}  // namespace tavrel::locks
