// The choice of at most 12 frames of one track that differ in facing,
// camera view and time, with the six suggested ones first. Runs on the
// harvest's task; pure.
#pragma once

#include <vector>

#include "worker/frames/person_frame.h"

namespace tavrel::worker {

inline constexpr size_t kMaxChosenFrames = 12;
inline constexpr size_t kSuggestedFrames = 6;

// Sets each candidate's quality, and "too_blurry" on clean ones under
// 0.35 of the median sharpness of the clean ones.
void GradeFrames(std::vector<FrameCand>& cands);

// Grades the candidates (in the order they were added: quality, and
// "too_blurry" for clean ones under 0.35 of the median sharpness) and
// gives the chosen ones in time order: round robin over facing group and
// view, 700 ms apart within one, then spares, then up to 3 rejects (6 when
// nothing else was chosen).
std::vector<FrameCand> ChooseFrames(std::vector<FrameCand> cands);

}  // namespace tavrel::worker
