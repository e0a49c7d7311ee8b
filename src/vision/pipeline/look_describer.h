// What look sampling needs of the look describer, and the describer the
// analysis service installs: one over the pose estimator and re-id embedder.
//
// Threading: Describe and Keypoints are called from every camera task at
// once and must not block beyond their own model runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/look/describer.h"

namespace tavrel::vision::pipeline {

class LookDescriber {
 public:
  virtual ~LookDescriber() = default;
  // The sample of the person in box (pixels of pic) at at_ns, with its
  // keypoints; a failure in the result's error. Never throws.
  virtual look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const = 0;
  // The person's 17 box-relative keypoints; empty when none could be read.
  // Never throws.
  virtual std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const = 0;
};

// Forwards to the describer `make` returns for each call (built over the
// service's lazily opened models; it must be safe from every task).
std::shared_ptr<const LookDescriber> DescribeWith(std::function<look::Describer()> make);

}  // namespace tavrel::vision::pipeline
