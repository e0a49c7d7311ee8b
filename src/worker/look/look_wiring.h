// The look service's reach into the worker: the store, the clock, the
// household's zone, the gallery and the vision of recognition, the view
// priors, and the appearance model's fetch through the model catalogue.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/zone.h"
#include "store/store.h"
#include "worker/look/look_service.h"

namespace tavrel::worker {

class Recognition;

// The options over recognition (which outlives the service's use of them):
// the look store in "gallery/look" of the data directory; with a vision,
// its appearance describer and the fetch of kDeepAsset into its models
// directory (size and SHA-256 checked before the file is placed).
LookOptions WorkerLookOptions(store::Store& store, base::Clock& clock, const std::string& time_zone, Recognition& rec,
                              ViewService* views);

}  // namespace tavrel::worker
