// Which animal classes a camera's analysis tracks: those the owner chose
// for the camera in its tracking settings, joined with those that
// automations need there (enabled "animal" rules and enabled restricted
// zones whose watch rules name animals). Also the one-time migration of
// cameras that still carry the former default (cat and dog everywhere).
//
// Nothing is kept in memory: every call reads rules, zones and settings
// from the store anew. Rules and zones that cannot be read or decoded are
// skipped without a log line. Every result is a sub-list of
// base::kAnimalLabels in that order; other names are dropped. Any thread;
// nothing here throws.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "analysis/pipeline_sink.h"
#include "store/store.h"

namespace tavrel::analysis {
class Service;
}

namespace tavrel::worker {

// Marks the migration done: empty until it ran, then "1".
inline constexpr char kAnimalsOptInKey[] = "animals_opt_in";

// The labels automations ask for, not yet checked against the classes,
// each list without repeats in the order met.
struct AutomationLabels {
  std::vector<std::string> every_camera{};
  std::map<std::string, std::vector<std::string>, std::less<>> by_camera{};
};
AutomationLabels AutomationAnimals(store::Store& s);

// The classes automations need on the camera.
std::vector<std::string> AutomationAnimalsOf(store::Store& s, const std::string& did);

// What the camera's analysis tracks: its own list joined with what
// automations need there.
std::vector<std::string> EffectiveAnimals(store::Store& s, const std::string& did, const std::vector<std::string>& own);

// Once per data directory (meta kAnimalsOptInKey): rewrites each camera
// whose "detect" -> "animals" is missing, null or exactly cat and dog (in
// either order) to an empty list, keeping the rest of its settings. Runs
// again at the next start when the cameras cannot be read; a camera that
// cannot be rewritten keeps its list and the migration still counts as done.
void MigrateAnimalsOptIn(store::Store& s);

// Hands one camera its classes; the analysis service's SetAnimals.
using SetAnimalsFn = std::function<void(const std::string& did, std::vector<std::string> labels)>;

// For each stored camera whose settings tracking finds: set_animals with
// its effective classes when tracking is enabled for it, with none when it
// is disabled. Stops when the cameras cannot be read; nothing happens
// without set_animals. Called after rules or restricted zones change.
void ApplyAnimals(store::Store& s, const SetAnimalsFn& set_animals, const analysis::TrackingFn& tracking);
// The same on the analysis service: nothing while service is null or runs
// no camera manager.
void ApplyAnimals(store::Store& s, analysis::Service* service, const analysis::TrackingFn& tracking);

}  // namespace tavrel::worker
