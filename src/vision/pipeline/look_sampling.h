// Look sampling's bookkeeping for one track: when the next description is
// due, how full samples are kept and thinned, and what is handed on with the
// track's observations. Plain functions on the track's look record; the
// camera's task only. The describer calls are in Camera::Look
// (camera_look.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "vision/pipeline/track_state.h"

namespace tavrel::vision::pipeline {

inline constexpr size_t kMaxLookSamples = 16;
inline constexpr size_t kMaxPoseFrames = 30;

enum class LookDue { kNone, kPose, kFull };

// What is due at now (frame time): a full sample once `every` has passed
// since the last attempt (`every` becomes 1 s at first use), else a pose
// frame for an unsettled track when pose_rate > 0 and 1 s / pose_rate has
// passed since the last describer call.
LookDue Due(TrackState::Look& l, int64_t now_ns, bool settled, double pose_rate);

// Appends a successful sample; past 16, keeps the samples at even positions
// and every one not yet handed on, and doubles `every`.
void AddSample(TrackState::Look& l, xcam::Sample s);

// Appends a pose frame, keeping the newest 30.
void AddPose(TrackState::Look& l, xcam::PoseFrame f);

struct NewLooks {
  std::vector<xcam::Sample> samples;  // not handed on before, oldest first
  std::vector<float> gait;            // empty: none
};

// The samples not yet handed on, marked as handed on; with a gait over the
// pose frames when there are samples and more than 5 pose frames.
NewLooks TakeNewLooks(TrackState::Look& l);

// TakeNewLooks for the track's end: without a gait from it, the gait of
// more than 5 pose frames.
NewLooks TakeLastLooks(TrackState::Look& l);

}  // namespace tavrel::vision::pipeline
