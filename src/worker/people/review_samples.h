// The review of a person's samples as the sample list and a guided start
// see it: the gallery's face consistency of the person (a failed read
// leaves it out) and its face reject threshold, over the samples given.
//
// Any thread; never throws for a gallery failure.
#pragma once

#include <string>
#include <vector>

#include "vision/gallery/sample.h"
#include "vision/samplereview/review.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

// The samples move into the review's views.
samplereview::Review ReviewSamples(gallery::Store& g, const std::string& person_id,
                                   std::vector<gallery::Sample> samples);

}  // namespace tavrel::worker
