// The identity decision of one person track: the faces seen on the track,
// weighed together against the gallery's matching snapshot, give a known
// person, a stranger, anyone (too long without an answer) or still pending.
//
// Threading: an accumulator belongs to one camera task and takes no lock;
// the snapshot it reads is immutable and shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/gallery/index.h"
#include "vision/identify/config.h"

namespace tavrel::identify {

enum class Kind { kPending = 0, kKnown = 1, kUnknown = 2, kAny = 3 };
// "pending", "person_known", "person_unknown", "person_any"; any other value
// is "pending". The names are the person event kinds.
const char* String(Kind k);

struct FaceObservation {
  int64_t at_ms = 0;
  std::vector<float> embedding;
  bool masked = false;
  float quality = 0;  // higher is better
};

struct Result {
  Kind kind = Kind::kPending;
  std::string person_id;            // known only
  std::vector<std::string> groups;  // the known person's groups
  float confidence = 0;             // 0 to 1; 0 for pending and anyone
  bool masked = false;              // known: rests on masked faces; unknown: the track showed one
  std::string by;                   // "face", "face+support" or "appearance" for known
  float face = 0;                   // best candidate's score
  std::string best;                 // best candidate's id, when the track has faces
  float second = 0;                 // runner-up's score
  float appearance = 0;             // body similarity of a decision by appearance
  float support = 0;                // the support bonus, when computed
  int faces = 0;
  int masked_faces = 0;

  // The same report: equal kind, person, method and mask flag.
  bool Same(const Result& o) const {
    return kind == o.kind && person_id == o.person_id && by == o.by && masked == o.masked;
  }
};

class Accumulator {
 public:
  // start_ms: the track's first sighting (or the start of a re-check).
  Accumulator(const Config& config, int64_t start_ms);

  // Keeps the face; when more than max_faces are held, the one of lowest
  // quality goes (the earliest of equals). A face without an embedding, or
  // with an element that is not a finite number, is not added.
  void AddFace(FaceObservation face);
  // Body evidence (a body vector seen at at_ms) and support by kind of
  // evidence; the pipeline adds neither yet.
  void AddBody(int64_t at_ms, std::vector<float> vector);
  void SetSupport(const std::string& kind, const std::string& person_id, float score);

  // The decision at now_ms (the analysed picture's time) against index
  // (none: no gallery), kept as Last.
  Result Decide(const gallery::Index* index, int64_t now_ms);
  const Result& Last() const { return last_; }
  const std::vector<FaceObservation>& faces() const { return faces_; }
  // The levels in force (defaults filled).
  const Config& config() const { return cfg_; }

 private:
  struct Candidate {
    const gallery::IndexPerson* person = nullptr;
    float score = 0;
    float best_plain = -1, best_masked = -1;
    int plain_passes = 0, masked_passes = 0;
  };
  struct Support {
    std::string person_id;
    float score = 0;
  };
  void Score(const gallery::Index* index, Result& r);
  float SupportBonus(const gallery::Index* index, const std::string& person_id, int64_t now_ms) const;
  std::optional<std::vector<float>> MedianBody() const;

  Config cfg_;
  int64_t start_ms_;
  std::vector<FaceObservation> faces_;
  std::vector<std::pair<int64_t, std::vector<float>>> bodies_;
  std::unordered_map<std::string, Support> support_;
  Result last_;
  bool ever_stranger_ = false;

  // Reused by every decision so one allocates nothing once warm.
  std::vector<double> face_norms_;
  std::vector<Candidate> candidates_;
  std::vector<float> scores_;
};

}  // namespace tavrel::identify
