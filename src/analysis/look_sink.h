// Where the engine sends the appearance track of each person event (the
// look-learning service) and what it answers.
#pragma once

#include "vision/xcam/decide.h"
#include "vision/xcam/track.h"

namespace tavrel::analysis {

class LookSink {
 public:
  virtual ~LookSink() = default;
  // The track so far, the engine's own (what the sink keeps it copies);
  // final on the track's last call. The empty decision (no person, no
  // hint) says there is nothing to apply. Called on the observing task with
  // the observation lock held: must return promptly and never call into
  // the engine.
  virtual xcam::Decision Track(const xcam::Track& track, bool final) = 0;
};

}  // namespace tavrel::analysis
