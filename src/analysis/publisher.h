// Where the engine hands every published event object: the worker's event
// tee, which passes it on to check-ins, the reviewer or the state hub.
#pragma once

#include "base/json_fwd.h"

namespace tavrel::analysis {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Called on the engine's observing task with no engine lock but the
  // observation lock held; must return promptly and never call back into
  // the engine. Whatever it throws is ignored by the engine.
  virtual void PublishEvent(const json::Json& event) = 0;
};

}  // namespace tavrel::analysis
