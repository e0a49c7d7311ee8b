// Per-track face counters, for diagnosis: how often a track's head was
// analysed, what was found and what the identity stages did with it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavrel::vision::pipeline {

struct FaceStats {
  int runs = 0;                                    // analyser runs that included the track
  int runs_hd = 0;                                 // of those, on an HD picture
  int found = 0;                                   // faces assigned to the track
  int usable = 0;                                  // of those, without a quality rejection and embedded
  float max_eye = 0;                               // largest eye distance, pixels of the analysed image
  float max_box_h = 0;                             // tallest SD box at a run
  int64_t first_hd_ns = 0;                         // track start to its first HD run
  std::unordered_map<std::string, int> reasons{};  // quality rejections by reason
  int shared = 0;                                  // runs whose crop served several tracks
  int ambiguous = 0;                               // faces in the head region assigned to nobody
  int rechecks = 0;
  int swaps = 0;  // identities overturned by a recheck
  int retracks = 0, retrack_confirmed = 0, retrack_wrong = 0, retrack_dropped = 0;
  int appear_swaps = 0;  // identities exchanged by clothing colours
  int linked = 0;        // earlier visits given this track's identity
};

}  // namespace tavrel::vision::pipeline
