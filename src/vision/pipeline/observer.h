// The receiver of every observation of the pipeline.
//
// Threading: Observe is called on the emitting camera's task, so the
// observers of several cameras run concurrently; an observer must be safe
// for that, must never block, and must never call back into the pipeline.
#pragma once

#include <functional>
#include <utility>

#include "vision/pipeline/observation.h"

namespace tavrel::vision::pipeline {

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Observe(Observation o) = 0;
};

class ObserverFunc : public Observer {
 public:
  explicit ObserverFunc(std::function<void(Observation)> f) : f_(std::move(f)) {}
  void Observe(Observation o) override { f_(std::move(o)); }

 private:
  std::function<void(Observation)> f_;
};

}  // namespace tavrel::vision::pipeline
