// Retracking: a person re-acquired under a new track inherits, for a while
// and with a low confidence, the face identity of the earlier visit of the
// same camera it continues. The face board keeps, per person and camera,
// the time of the latest identification by face, so no track inherits an
// identity whose owner is being recognised on another camera.
//
// Threading: FaceBoard takes its own lock for each call and nothing under
// it (a leaf lock); it is shared by every camera task.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vision/gallery/index.h"
#include "vision/identify/accumulator.h"

namespace tavrel::vision::pipeline {

class FaceBoard {
 public:
  // Entries older than this are dropped whenever the board is written, so
  // people deleted from the gallery do not stay for ever.
  static constexpr int64_t kKeepNs = 60'000'000'000;

  void Saw(const std::string& person, const std::string& camera, int64_t t_ns);
  // Identified by face on another camera less than 3 s before or after now.
  bool Elsewhere(const std::string& person, const std::string& camera, int64_t now_ns) const;
  size_t size() const;  // people held

 private:
  mutable std::mutex mu_;  // guards at_; a leaf
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> at_;
};

struct Inheritance {
  std::string person;
  uint64_t from = 0;  // the earlier track
  float sim = 0;      // of the pairing that granted it
};

// max(0.2, min(0.45, 0.25 + 2 (sim - 0.85))); NaN counts 0.2.
float RetrackConfidence(float sim);

// The decision reported while the inheritance holds: the inherited person
// "by retrack" with d's face fields.
identify::Result InheritedResult(const Inheritance& in, const gallery::Index* index, const identify::Result& d);

// The person of the index with that id, or null (also for an empty id or
// absent index).
const gallery::IndexPerson* FindPerson(const gallery::Index* index, const std::string& id);

}  // namespace tavrel::vision::pipeline
