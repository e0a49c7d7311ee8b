// Which level of a camera serves each quality: the stored stream probe
// (JSON in meta under "stream_probe:<did>") and the in-memory state of
// probing (one probe at a time hub-wide, a queue for the background task,
// the cameras' pause gates, failure counts of probed levels).
//
// The state has its own lock, never held together with the cameras lock;
// a stream's status hook reaches it and may outlive the worker, so it is
// shared and records only (NoteStatus never blocks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "live/gate.h"
#include "live/stream_status.h"
#include "streamprobe/probe.h"

namespace tavrel::worker {

inline constexpr Sentinel kErrProbeBusy{"a probe of this camera is running"};
// Probes written under older rules are stale.
inline constexpr int kProbeRules = 2;
inline constexpr std::string_view kProbeKeyPrefix = "stream_probe:";

struct StoredProbe {
  int64_t at = 0;  // Unix seconds
  std::string fingerprint, model, firmware, reason;
  std::vector<streamprobe::Result> levels;
  std::string hd, sd;
  int64_t paused_ms = 0;
  int rules = 0;
};
json::Json ProbeJson(const StoredProbe& p);
// None for anything that does not decode as a stored probe.
std::optional<StoredProbe> ParseProbe(std::string_view text);

// One status for a camera's shared streams: reconnecting before connecting
// before online before idle, more reconnects first among equals; idle that
// never changed carries no last error. {idle} for none.
live::StreamStatus CombineStatus(const std::vector<live::StreamStatus>& statuses);

struct ProbeJob {
  std::string did, reason;
};

class StreamProbeState {
 public:
  static constexpr size_t kQueue = 64;
  static constexpr int kFailuresForProbe = 5;
  static constexpr int64_t kAutoSpacingMs = 30 * 60 * 1000;

  // queued is told of every job queued (it kicks the probes' drain).
  StreamProbeState(
      base::Clock& clock, bool enabled, std::function<void()> queued = [] {})
      : clock_(clock), enabled_(enabled), queued_hook_(std::move(queued)) {}

  // One probe at a time, hub-wide: false when stop came first.
  bool Enter(std::stop_token stop) { return sem_.Push(0, stop); }
  void Leave() { sem_.TryPop(); }

  // Queues a job unless one is queued or running for the camera, or the
  // background task took one for it less than 30 minutes ago; a full
  // queue drops it. Never blocks.
  void Queue(const std::string& did, const std::string& reason);
  // The next job, marked taken now; none when none is queued.
  std::optional<ProbeJob> TryTake();

  // Marks a probe of the camera running: false when one already is.
  bool Start(const std::string& did);
  void Finish(const std::string& did);

  std::shared_ptr<live::Gate> GateOf(const std::string& did);
  // A probed level's status: the fifth failure without an "online" in
  // between queues a probe ("level <l> keeps failing") while probing is on.
  void NoteStatus(const std::string& did, const std::string& level, const live::StreamStatus& status);
  // After a kept probe: the camera's failure counts and logged mark go.
  void Forget(const std::string& did);

  // The cached stored probe: none when not read yet (outer none) or when
  // there is none (inner none).
  std::optional<std::optional<StoredProbe>> Cached(const std::string& did);
  void Cache(const std::string& did, std::optional<StoredProbe> probe);

  void NoteFirmware(const std::string& did, const std::string& firmware);
  std::string FirmwareOf(const std::string& did);
  // True the first time after start or a kept probe.
  bool FirstLog(const std::string& did);

 private:
  base::Clock& clock_;
  const bool enabled_;
  const std::function<void()> queued_hook_;
  base::BoundedQueue<char> sem_{1};
  base::BoundedQueue<ProbeJob> queue_{kQueue};
  std::mutex mu_;  // guards the maps below
  std::map<std::string, std::optional<StoredProbe>> cache_;
  std::map<std::string, std::shared_ptr<live::Gate>> gates_;
  std::map<std::string, bool> queued_, running_, logged_;
  std::map<std::string, int> failures_;  // "did|level"
  std::map<std::string, int64_t> last_auto_;
  std::map<std::string, std::string> firmware_;
};

}  // namespace tavrel::worker
