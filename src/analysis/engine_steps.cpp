// The engine's look steps, called by Observe. They keep their place in
// Observe's order but do nothing yet: the look sink comes later.
#include "analysis/engine.h"

namespace tavrel::analysis {

Engine::LookDecision Engine::LookUpdate(OpenEvent&, int64_t, bool, const Observation&) { return {}; }

bool Engine::SetLook(OpenEvent&, const LookDecision&) { return false; }

void Engine::ApplyLook(const OpenEventPtr&, int64_t, const LookDecision&) {}

}  // namespace tavrel::analysis
