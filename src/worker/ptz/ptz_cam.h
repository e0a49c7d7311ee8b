// One turning camera's motor control: a record per camera that merges and
// paces the viewers' requests (single steps, continuous moves, travel to a
// position) into a burst of single motor steps sent by one task, keeps the
// camera's position and its steps from home, its stored home, presets and
// automatic-return delay, brings the camera back home after it was left
// alone, and says whether analysis of the camera must pause.
//
// Threads: every method may be called from any thread. One mutex guards the
// record; it is never held across a step call, a sleep, needs_home or pub.
// At most one burst task runs per camera; it and the return checks run on
// tasks started through PtzEnv::start and end on that task's stop token.
// Time is the PtzEnv clock's; the return timer and each step's time-out run
// on PtzEnv::timers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "provider/provider.h"
#include "worker/ptz/ptz_saved.h"

namespace tavrel::live {
class TimerQueue;
}

namespace tavrel::worker {

// Sends one motor step; throws provider::kErrNoControl when the camera's
// connection takes no commands, any other Error for a failed step. The
// token stops on the step's time-out and at shutdown.
using PtzStepFn = std::function<provider::StepResult(std::stop_token, const std::string& direction)>;

struct PtzHooks {
  PtzStepFn step;
  // Stores the saved part of the record; runs under the record's lock, so
  // it must not call back into the record.
  std::function<void(const PtzSaved&)> save = [](const PtzSaved&) {};
  // Hands a state object to viewers; never called under the lock.
  std::function<void(const json::Json&)> pub = [](const json::Json&) {};
  // Whether the camera must come home by default; empty: it must. Never
  // called under the lock.
  std::function<bool()> needs_home;
};

struct PtzEnv {
  base::Clock* clock = nullptr;
  live::TimerQueue* timers = nullptr;
  // Starts a task that ends on its stop token (the worker's task group).
  std::function<void(std::function<void(std::stop_token)>)> start;
};

// One item of a preset list replacement, checked by the caller.
struct PtzPresetItem {
  std::string id;    // empty: a new preset with a made-up id
  std::string name;  // trimmed
  bool here = false;  // take the current position even for a known id
};

class PtzCam : public std::enable_shared_from_this<PtzCam> {
 public:
  // Fixed timings, in milliseconds of the clock.
  static constexpr int64_t kStepSpacingMs = 200;  // from the end of one step call to the next step
  static constexpr int64_t kHoldMs = 1000;        // a continuous move lasts this long after its last Move
  static constexpr int64_t kPauseMs = 3000;       // analysis pauses this long after the last step call
  static constexpr int64_t kDefaultReturnMs = 120'000;
  static constexpr int64_t kStepTimeoutMs = 3000;
  static constexpr int64_t kReplanMs = 50;  // a waiting burst looks again this often
  static constexpr int64_t kGiveUpSteps = 120;
  static constexpr int64_t kMaxPending = 10;

  // A new record; the position is unknown and the steps from home are the
  // stored ones. A camera stored away from home counts the creation as the
  // last user command, so it returns after the delay (ArmReturn).
  static std::shared_ptr<PtzCam> New(std::string did, PtzSaved saved, PtzHooks hooks, PtzEnv env);

  // Each request answers the state object after it took effect.
  // n single steps in a direction (n clamped to 1..10).
  json::Json Step(const std::string& direction, int64_t n);
  // A continuous move along the dominant axis (values -1..1, speed 0..1);
  // values too small to name a direction stop instead.
  json::Json Move(double pan, double tilt, double speed);
  // Drops the pending work; a step call under way completes.
  json::Json Stop();
  // Travels to a position, or to a count of steps from home when positions
  // are unknown; why is "home", "preset" or "auto_return".
  json::Json Goto(const provider::Position& at, const std::string& why, const PtzSteps& steps);
  // Goto the stored home; none when no home is stored.
  std::optional<json::Json> GoHome(const std::string& why);
  // The current position becomes home; the steps from home become (0, 0).
  json::Json SetHome();
  // Stores the automatic-return delay and arms the return anew.
  void SetAutoReturn(int64_t seconds);
  std::vector<PtzPreset> Presets();
  // Replaces the presets whole and returns the new list.
  std::vector<PtzPreset> PutPresets(const std::vector<PtzPresetItem>& items);
  // The last preset of that id.
  std::optional<PtzPreset> Preset(const std::string& id);
  // Whether analysis of the camera must pause at now_ms.
  bool Paused(int64_t now_ms);
  // The full state: the delay in force and "needs_home".
  json::Json State();
  // Arms the automatic return when the delay in force is above zero and
  // the camera is away from home; drops an armed one otherwise.
  void ArmReturn();
  // Whether the camera counts as away from home.
  bool Away();

 private:
  struct Target {
    provider::Position pos;
    PtzSteps steps{0, 0};
    std::string why;
    int64_t n = 0;
    PtzSteps stuck{0, 0};
  };
  struct Plan {
    std::string direction;
    int64_t at_ms = 0;
  };

  PtzCam(std::string did, PtzSaved saved, PtzHooks hooks, PtzEnv env);
  bool NeedsHome();
  void KickLocked();
  std::optional<Plan> NextLocked(int64_t now);
  std::string Towards(const Target& t) const;
  void Pump(std::stop_token stop);
  // One step call with its time-out, and what its outcome changes.
  void CallStep(std::stop_token stop, const std::string& direction);
  void ReturnCheck(std::stop_token stop, uint64_t generation, int64_t delay_ms);
  bool AwayLocked() const;
  bool PausedLocked(int64_t now) const;
  void SaveLocked();
  json::Json StateLocked(int64_t now);

  const std::string did_;
  const PtzHooks hooks_;
  const PtzEnv env_;

  std::mutex mu_;  // guards everything below
  PtzSaved saved_;
  provider::Position pos_;
  PtzSteps offset_{0, 0};
  PtzSteps stored_offset_{0, 0};  // the steps from home last stored
  bool running_ = false;
  bool in_flight_ = false;
  int64_t last_cmd_ = 0;  // 0 before the first step
  int64_t last_user_ = 0;
  std::string pend_dir_;
  int64_t pend_n_ = 0;
  std::string hold_dir_;
  int64_t hold_till_ = 0;
  int64_t hold_gap_ = 0;
  std::optional<Target> target_;
  std::string limit_;
  int64_t return_at_ = 0;  // 0: none armed
  int64_t sent_ = 0, merged_ = 0, replaced_ = 0;
  std::optional<uint64_t> return_timer_;
  uint64_t return_generation_ = 0;  // a firing timer of an older generation does nothing
};

}  // namespace tavrel::worker
