// The matching snapshot: an immutable view of everything an identity
// decision needs (people in creation order, their groups and face threshold,
// face prototypes per variant for the current face model, live body samples
// for the current body model). The store builds and caches one; every
// camera task reads it without a lock, and nothing changes it after it is
// built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vision/gallery/types.h"

namespace tavrel::gallery {

// Vectors stored one after another in one buffer, each with its squared
// norm, so a comparison with many of them streams through memory.
class VectorSet {
 public:
  void Add(std::span<const float> v);
  size_t size() const { return norms_.size(); }
  bool empty() const { return norms_.empty(); }
  std::span<const float> operator[](size_t i) const { return {data_.data() + starts_[i], starts_[i + 1] - starts_[i]}; }
  // SquaredNorm of vector i (see cosine.h).
  double norm2(size_t i) const { return norms_[i]; }
  // The highest Cosine of v (whose SquaredNorm is v_norm2) with any vector;
  // -1 when there is none. Vectors of another length compare as 0.
  float Best(std::span<const float> v, double v_norm2) const;

 private:
  std::vector<float> data_;
  std::vector<size_t> starts_{0};
  std::vector<double> norms_;
};

struct BodySample {
  std::vector<float> vector;
  std::string origin;      // "upload" or "face_confirmed", as it counts now
  int64_t expires_at = 0;  // Unix ms from which it no longer counts
};

struct IndexPerson {
  std::string id;
  std::vector<std::string> groups;                  // sorted ascending
  float threshold = 0;                              // 0 without a profile row
  std::unordered_map<std::string, VectorSet> face;  // by variant; no entry without prototypes
  std::vector<BodySample> body;                     // oldest first

  // The prototypes of a variant; null when there are none.
  const VectorSet* Face(const std::string& variant) const;
};

struct BodyMatch {
  std::string best, second;  // empty when none
  float best_score = -1, second_score = -1;
};

struct Index {
  std::vector<IndexPerson> people;  // creation order
  ModelTag face_model;
  ModelTag body_model;

  // The people whose live body samples of exactly this origin (expiring
  // after now_ms) are most like v; ties keep the earlier person.
  BodyMatch MatchBody(const std::string& origin, std::span<const float> v, int64_t now_ms) const;
};

}  // namespace tavrel::gallery
