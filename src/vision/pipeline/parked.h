// What stands still in view of a camera without being an event: the boxes
// of parked vehicles and of phantom people (a coat on a door, a poster).
// Boxes are fractions 0..1 of the SD picture.
//
// Threading: every operation of a set takes only that set's lock, for that
// operation alone. SettleSets hands out each camera's sets under its own
// lock, held for the lookup alone; the sets outlive the removal and
// re-addition of a camera.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/img/rect.h"

namespace tavrel::vision::pipeline {

// The boxes of a camera's parked vehicles, oldest first, at most 32.
class ParkedSet {
 public:
  static constexpr size_t kMax = 32;
  // How long a box may stay uncovered, in analysed time.
  static constexpr int64_t kForgetNs = 60'000'000'000;

  // The first box with IoU ≥ 0.7 is covered again (true).
  bool Match(const img::Rect& box);
  // Refreshes the first box with IoU ≥ 0.7 (taking the new box), else
  // appends it, dropping the oldest of 32.
  void Remember(const img::Rect& box);
  // Drops every box with IoU ≥ 0.5.
  void Forget(const img::Rect& box);
  // A box covered by one of boxes (IoU ≥ 0.5) is covered again; the others
  // age by elapsed_ns and go at 60 s.
  void Look(const std::vector<img::Rect>& boxes, int64_t elapsed_ns);
  size_t Len() const;

 private:
  struct Parked {
    img::Rect box;
    int64_t missed_ns = 0;  // analysed time with no vehicle on it
  };
  mutable std::mutex mu_;
  std::vector<Parked> boxes_;
};

// The boxes of a camera's person tracks that did not move for 10 s, oldest
// first, at most 32; current for 12 h after they were last remembered.
class PhantomSet {
 public:
  static constexpr size_t kMax = 32;
  static constexpr int64_t kKeepNs = 12 * 3600 * 1'000'000'000LL;

  // Some current phantom has IoU ≥ 0.5 with box.
  bool On(int64_t now_ns, const img::Rect& box) const;
  // Refreshes the first phantom with IoU ≥ 0.7 (keeping its box), else
  // drops the stale ones and appends box, dropping the oldest of 32.
  void Remember(int64_t now_ns, const img::Rect& box);
  size_t Len() const;

 private:
  struct Phantom {
    img::Rect box;
    int64_t seen_ns = 0;
  };
  bool Current(const Phantom& p, int64_t now_ns) const { return now_ns - p.seen_ns <= kKeepNs; }
  mutable std::mutex mu_;
  std::vector<Phantom> boxes_;
};

// The parked and phantom sets of every camera id the pipeline has seen,
// each made on first use and kept for the pipeline's life.
class SettleSets {
 public:
  std::shared_ptr<ParkedSet> ParkedFor(const std::string& camera);
  std::shared_ptr<PhantomSet> PhantomsFor(const std::string& camera);

 private:
  std::mutex mu_;  // the two maps
  std::unordered_map<std::string, std::shared_ptr<ParkedSet>> parked_;
  std::unordered_map<std::string, std::shared_ptr<PhantomSet>> phantoms_;
};

// Whether box b has shifted from reference a: both vertical edges (or
// both horizontal ones) moved the same way by more than a tenth of a's
// width, or the area changed by more than a factor of 2.
bool Shifted(const img::Rect& a, const img::Rect& b);

}  // namespace tavrel::vision::pipeline
