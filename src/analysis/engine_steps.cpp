// The engine's rule, early-alert, zone and look steps, called by Observe.
// They keep their place in Observe's order but do nothing yet: the rules,
// pushes, zones and the look sink come with the engine's rule half.
#include "analysis/engine.h"

namespace tavrel::analysis {

void Engine::Occur(const OpenEventPtr&, std::string_view, int64_t, vision::pipeline::Trace*) {}

void Engine::FireAtStart(const OpenEventPtr&, int64_t, vision::pipeline::Trace*) {}

std::vector<std::chrono::milliseconds> Engine::PersonWaits() { return {}; }

void Engine::StartEarlyAlert(const OpenEventPtr&, std::chrono::milliseconds) {}

void Engine::Positions(const OpenEventPtr&, const std::vector<PathPoint>&, int64_t) {}

Engine::LookDecision Engine::LookUpdate(OpenEvent&, int64_t, bool, const Observation&) { return {}; }

bool Engine::SetLook(OpenEvent&, const LookDecision&) { return false; }

void Engine::ApplyLook(const OpenEventPtr&, int64_t, const LookDecision&) {}

}  // namespace tavrel::analysis
