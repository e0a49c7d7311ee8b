// The levels of the track identity decision. A field left 0 (or empty) is
// unset; WithDefaults fills it. The pipeline first fills the face levels and
// the masked variant from the face analyzer's thresholds.
#pragma once

#include <chrono>
#include <string>

namespace tavrel::identify {

struct Config {
  float face_match = 0;                                // 0.39: a plain face passes a person (raised per person)
  float face_match_masked = 0;                         // 0.47: a masked face passes (shifted per person alike)
  float face_reject = 0;                               // 0.25: below it a plain face resembles nobody
  float margin = 0;                                    // 0.08: least lead of the best candidate over the runner-up
  int min_faces = 0;                                   // 2: plain passes for a plain decision
  int min_faces_masked = 0;                            // 3: passes (plain and masked) for a masked decision
  std::string masked_variant;                          // "masked": prototypes for masked faces
  float body_match = 0;                                // 0.75: body similarity for a decision by appearance
  float body_margin = 0;                               // 0.10: lead of the best body match over the second
  float body_support = 0;                              // 0.70: body similarity that counts as support
  float bonus_max = 0;                                 // 0.04: largest support bonus, either sign
  bool experimental = false;                           // also count the support entries
  std::chrono::milliseconds stranger_min_duration{0};  // 2 s of track age before a stranger
  int stranger_min_faces = 0;                          // 3 faces before a stranger
  int stranger_min_faces_masked = 0;                   // 5 when a face is masked
  std::chrono::milliseconds unresolved_after{0};       // 6 s: then an undecided track is anyone
  int max_faces = 0;                                   // 16 faces kept per accumulator

  Config WithDefaults() const;
};

}  // namespace tavrel::identify
