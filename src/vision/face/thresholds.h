// Recognition thresholds of a detector and embedder pair. Pure lookups.
#pragma once

#include <string>

#include "vision/face/embedder.h"

namespace tavrel::vision::face {

// Cosine levels of one detector and embedder pair. These are the face
// analyzer's own levels; the gallery keeps its own decision levels apart.
struct Thresholds {
  float match = 0;             // from here a face matches a known person
  float reject = 0;            // below this a face is clearly not that person
  float match_masked = 0;      // match level for faces judged masked
  float mask_invariance = 0;   // plain-to-masked similarity from which a face counts as masked
  std::string masked_variant;  // "plain" or "masked": the stored variant masked faces are compared with

  bool operator==(const Thresholds&) const = default;
};

// By the embedder's asset; unknown embedders take the last row's values.
Thresholds ThresholdsFor(const EmbedderSpec& spec);
// ThresholdsFor with the mask invariance measured for this detector, when
// the pair is known.
Thresholds ThresholdsWith(const std::string& detector, const EmbedderSpec& spec);

}  // namespace tavrel::vision::face
