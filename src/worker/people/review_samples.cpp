#include "worker/people/review_samples.h"

#include <map>

#include "vision/gallery/store.h"

namespace tavrel::worker {

samplereview::Review ReviewSamples(gallery::Store& g, const std::string& person_id,
                                   std::vector<gallery::Sample> samples) {
  std::map<std::string, float> consistency;
  try {
    consistency = g.FaceConsistency(person_id);
  } catch (const std::exception&) {
    // The review stands without consistency values.
  }
  return samplereview::Of(std::move(samples), consistency, g.thresholds().face_reject);
}

}  // namespace tavrel::worker
