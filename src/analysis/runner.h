// One analysed camera's stream runner (used by the camera manager, see
// manager.h): its task subscribes the SD stream, hands frames to the sink,
// watches for stalls and reopen requests and subscribes again with a
// growing backoff; its HD task subscribes the HD stream only while the
// pipeline wishes for it.
//
// Ownership: a Runner is shared by the manager and its own two tasks, and it
// shares the sink and the stopped gate, so a runner the manager gave up on
// (it did not stop within the limit) still finds everything it touches.
//
// Threading: the frame handlers run on the stream's delivery task (the
// replayed group of pictures on the runner's task); they never wait for the
// runner's task, allocate nothing and pass each frame's shared buffer on.
// Only the runner's task adds the camera to the sink or removes it. mu_
// guards the codec and the push function and is held while a frame is
// pushed; text_mu_ guards the state texts. Counters and times are atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "analysis/sink.h"
#include "base/clock.h"
#include "live/stream.h"

namespace tavrel::analysis {

using Millis = std::chrono::milliseconds;
// A camera's stream, or throws (a live::StreamError carries its code).
using StreamSource = std::function<std::shared_ptr<live::Stream>(const std::string& did)>;

// Calls the stopped callback until the manager closes; calls wait for a
// call in progress (the callback runs under the gate's lock and must not
// call back into the manager).
class StoppedGate {
 public:
  explicit StoppedGate(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {}
  void Call(const std::string& did);
  void Shut();

 private:
  std::mutex mu_;  // guards shut_; held across fn_
  bool shut_ = false;
  const std::function<void(const std::string&)> fn_;
};

struct HDStatus {
  bool subscribed = false;
  uint64_t subscriptions = 0;
  uint64_t frames = 0;
  double subscribe_ms = 0;    // from the wish to the subscription
  double first_frame_ms = 0;  // from the wish to the first HD frame
};

struct CameraStatus {
  std::string did, state, code;
  uint64_t frames = 0;
  std::string codec;
  uint64_t reopens = 0;
  std::string reopen_reason;
  std::optional<HDStatus> hd;
};

// What every runner of a manager shares.
struct RunnerEnv {
  StreamSource source;
  StreamSource hd_source;  // absent: no HD task
  std::shared_ptr<CameraSink> sink;
  std::shared_ptr<StoppedGate> stopped;
  base::Clock* clock = nullptr;
  Millis stall_after{0};
  Millis hd_grace{0};
  std::function<Millis(int failures)> backoff;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  Runner(std::string did, std::shared_ptr<const RunnerEnv> env);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the task (and the HD task); the tasks keep the runner alive.
  void Start();
  // Cancels the tasks and waits at most `limit` on the clock for them to
  // end; false when they have not.
  bool Stop(Millis limit);

  // The pipeline's latest HD wish; the HD task reads only the newest.
  void Wish(bool want);
  // Asks for a fresh subscription at once; while one is pending only the
  // reason is updated.
  void Reopen(const std::string& reason);
  CameraStatus Status() const;
  const std::string& did() const { return did_; }
  // The SD frame handler, as subscribed (tests drive it with frames of any
  // codec): counts the frame and pushes it, or holds it from a keyframe on
  // until the task has added the camera for its codec.
  void OnFrame(const live::Frame& f);

 private:
  // Wakes a task's clock sleep: Arm gives a token that stops at the next
  // Signal; the task looks at what signals announce after each Arm.
  class Waker {
   public:
    std::stop_token Arm();
    void Signal();

   private:
    std::mutex mu_;
    std::stop_source src_;
  };

  void Run(std::stop_token stop);
  // Subscribes and watches one subscription; gives the next failure count.
  int Attempt(std::stop_token stop, int failures);
  // Adds the camera for the codec of the frames held since keyframe number
  // `gen`; the caller is the runner's task.
  void AddToSink(const std::string& codec, uint64_t gen);
  // The handler's request: out with the old codec's camera, in with the new.
  void Readd();
  void ReleaseHeldLocked();
  // After a refused add: keep the held frames from the next keyframe on (and
  // ask for another attempt), or none.
  void DropHeldToNextKeyframeLocked();
  // Takes the camera out of the sink; with `stopped`, tells the engine.
  void Detach(bool stopped);
  void SetState(const char* state, std::string code = "");

  void RunHD(std::stop_token stop);
  void OnHDFrame(const live::Frame& f);

  const std::string did_;
  const std::shared_ptr<const RunnerEnv> env_;
  base::Clock& clock_;
  std::stop_source stop_;
  std::stop_source done_;  // stopped when both tasks have ended
  std::atomic<int> running_tasks_{0};

  std::atomic<uint64_t> frames_{0};
  std::atomic<int64_t> last_frame_ns_{0};
  std::atomic<uint64_t> reopens_{0};

  mutable std::mutex text_mu_;  // guards the fields below
  std::string state_ = "connecting", code_, reopen_reason_;

  mutable std::mutex mu_;  // guards the fields below; held while pushing
  std::string codec_;      // the codec the sink's camera was added for
  PushFn push_;
  bool gated_ = false;  // added by the task: push from the next keyframe on
  bool stale_ = false;  // the stream's codec changed: push nothing until the task re-adds
  // Frames from a keyframe that found no camera, until the task adds one;
  // as many as a stream caches, so a replayed group of pictures fits.
  std::array<live::Frame, live::Stream::kMaxCachedFrames> held_;
  size_t held_n_ = 0;
  uint64_t held_gen_ = 0;  // keyframes that started a hold

  Waker wake_;  // the task: reopen, codec change, cancellation
  std::atomic<bool> reopen_pending_{false};
  std::atomic<bool> add_pending_{false};

  Waker hd_wake_;
  std::mutex wish_mu_;  // guards wish_
  std::optional<bool> wish_;
  std::atomic<uint64_t> hd_frames_{0}, hd_subs_{0};
  std::atomic<bool> hd_subscribed_{false}, hd_first_{false};
  std::atomic<bool> hd_ended_{true};  // false while the HD task runs
  std::atomic<int64_t> hd_last_ns_{0}, hd_wish_ns_{0}, hd_sub_lat_ns_{0}, hd_first_lat_ns_{0};
};

}  // namespace tavrel::analysis
