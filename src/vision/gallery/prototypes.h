// The pure parts of prototypes and thresholds: the mean direction of
// vectors, the spread-out selection of prototypes and a person's threshold.
#pragma once

#include <span>
#include <vector>

#include "vision/gallery/candidates.h"
#include "vision/gallery/types.h"

namespace tavrel::gallery {

// At most this many prototypes per person, variant and model.
inline constexpr size_t kMaxPrototypes = 24;
// At most this many accepted automatic samples per person.
inline constexpr size_t kMaxAutoSamples = 12;

// The unit-length direction of the vectors' sum (the first vector's length;
// shorter ones add what they have); empty for no vectors; a zero sum stays.
std::vector<float> MeanVec(const std::vector<std::span<const float>>& vectors);

// Greedy farthest-point selection by cosine: adds pool members to chosen
// until it holds k (or the pool is used up), each time the one least like
// everything chosen; ties go to the higher quality, then the older sample.
std::vector<const Candidate*> FarthestPoints(std::vector<const Candidate*> chosen,
                                             const std::vector<const Candidate*>& pool, size_t k);
// Samples the user gave first, automatic ones only fill the room left.
std::vector<const Candidate*> SelectPrototypes(const std::vector<Candidate>& candidates, size_t k);

// The highest cosine between a vector of first and any of second; -1 when
// either is empty. Rounding may differ with the sides swapped: callers put
// the earlier person first.
float Closeness(const VectorSet& first, const VectorSet& second);
// For n sets, best[i * n + j] is the highest cosine between any vector of
// set i and any of set j (symmetric, set i first for i < j; -1 on the
// diagonal).
std::vector<float> PairwiseBest(const std::vector<const VectorSet*>& sets);

// The person's level: FaceMatch, raised to the vectors' own spread (mean
// minus two deviations of nearest-neighbour cosines, with 3+ vectors) and to
// sibling + SiblingMargin (when sibling is at least -1), capped at
// FaceMatchMax. t holds the store's thresholds after defaults.
float PersonThreshold(const std::vector<std::span<const float>>& vectors, const Thresholds& t, float sibling);

}  // namespace tavrel::gallery
