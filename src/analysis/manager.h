// The camera manager: one stream runner (runner.h) per analysed camera,
// feeding a camera sink (sink.h); the runners' states for the analysis
// status.
//
// Threading: every method may be called from any task. mu_ guards the
// runner map and the closed flag and is never held while a runner stops.
// The HD-demand and reopen callbacks it gives the sink hold only a weak
// reference, so they do nothing once the manager is gone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/runner.h"
#include "analysis/sink.h"

namespace tavrel::analysis {

struct ManagerConfig {
  StreamSource source;               // the SD stream; required
  StreamSource hd_source;            // the HD stream; absent: no HD task
  Millis hd_grace{0};                // HD kept after the last wish; not positive: 30 s
  std::shared_ptr<CameraSink> sink;  // required
  // Told when a camera that was added to the sink leaves it (not on a codec
  // change); not called after Close.
  std::function<void(const std::string& did)> stopped;
  Millis stall_after{0};  // not positive: 20 s
  // The wait before the next attempt after `failures` failed ones (from 0);
  // absent: DefaultBackoff.
  std::function<Millis(int failures)> backoff;
  base::Clock* clock = nullptr;  // every wait and time; null: the system clock
};

class Manager {
 public:
  // How long stopping a runner waits before giving up on it.
  static constexpr Millis kStopLimit{5000};
  // 5 s for counts 0 to 2, 30 s for 3 to 9, 120 s from 10 on.
  static Millis DefaultBackoff(int failures);

  explicit Manager(ManagerConfig cfg);
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Makes the runners those of the list (repeated ids count once); runners
  // taken out stop one after the other. Nothing after Close.
  void Sync(const std::vector<std::string>& dids);
  // Stops the camera's runner and starts a fresh one; nothing without one.
  void Restart(const std::string& did);
  // By camera id, ascending bytes.
  std::vector<CameraStatus> Status() const;
  // Stops every runner, in parallel, and refuses later Syncs. Idempotent.
  void Close();

 private:
  struct Runners {
    mutable std::mutex mu;  // guards the fields below
    std::map<std::string, std::shared_ptr<Runner>> by_did;
    bool closed = false;
    std::shared_ptr<Runner> Find(const std::string& did) const;
  };
  void StopRunner(const std::shared_ptr<Runner>& r) const;

  std::shared_ptr<RunnerEnv> env_;
  std::shared_ptr<Runners> runners_ = std::make_shared<Runners>();
};

}  // namespace tavrel::analysis
