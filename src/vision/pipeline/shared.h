// What every camera of a pipeline shares: the configuration with its
// defaults, the observer, the stage recorders, the degrade level, the rate
// limits of the expensive models, the alarm task, the timer task, the
// parked and phantom sets and the frame watchers. Owned
// by Pipeline,
// outliving its cameras. Every member is safe from any task.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "live/timer_queue.h"
#include "vision/pipeline/alarms.h"
#include "vision/pipeline/config.h"
#include "vision/pipeline/degrade.h"
#include "vision/pipeline/observer.h"
#include "vision/pipeline/parked.h"
#include "vision/pipeline/retrack.h"
#include "vision/pipeline/token_bucket.h"
#include "vision/pipeline/visits.h"
#include "vision/pipeline/watchers.h"
#include "vision/runtime/stats.h"

namespace tavrel::vision::pipeline {

// The nine stage recorders, made once so recording never allocates.
struct Stages {
  runtime::Recorder motion, detect, track, face, identify, frame, wake, pose, look;

  template <typename F>
  void ForEach(F&& f) const {
    f("motion", motion);
    f("detect", detect);
    f("track", track);
    f("face", face);
    f("identify", identify);
    f("frame", frame);
    f("wake", wake);
    f("pose", pose);
    f("look", look);
  }
};

class Discard : public Observer {
 public:
  void Observe(Observation) override {}
};

struct Shared {
  explicit Shared(Config c)
      : cfg(std::move(c)),
        clock(*cfg.clock),
        degrade(cfg.budgets.detect, cfg.logf),
        face_tokens(cfg.max_face_runs),
        look_tokens(cfg.max_look_runs),
        alarms(clock),
        timers(clock) {}

  // Sets TS from the time and hands the observation to the current observer
  // on the calling task.
  void Emit(Observation o) const {
    o.ts_ms = o.time_ns / 1'000'000;
    std::shared_ptr<Observer> obs = observer.load();
    obs->Observe(std::move(o));
  }
  bool tracing() const { return bool(cfg.trace); }

  const Config cfg;
  base::Clock& clock;
  std::atomic<std::shared_ptr<Observer>> observer{std::make_shared<Discard>()};
  Stages stages;
  Degrade degrade;
  TokenBucket face_tokens, look_tokens;
  Alarms alarms;
  // Every camera's person visits and face identifications; leaf locks.
  VisitBoard visits;
  FaceBoard face_board;
  // The HD feeds' start and keep timers, on the pipeline's clock.
  live::TimerQueue timers;
  // Parked vehicles and phantom people by camera id.
  SettleSets settle;
  // Frame watchers by camera id: changed under the pipeline's mu, read
  // without a lock.
  std::atomic<std::shared_ptr<const WatchMap>> watch{};
};

}  // namespace tavrel::vision::pipeline
