// When a live track's picture is offered again to the event engine as a
// "track_snapshot": once its quality has grown clearly, or as soon as an
// HD picture of it is to be had. The camera emits; these rules decide.
#pragma once

#include <cstdint>
#include <functional>

#include "vision/pipeline/observation.h"
#include "vision/pipeline/track_state.h"

namespace tavrel::vision::pipeline {

// (1 + face quality) x (0.5 + 0.5 min(1, 2 h)) x score, h the normalised
// box height: a box of half the picture's height gets the full size factor.
float FrameQuality(float frame_face_q, const Box& nb, float score);

// One frame's decision for a track of quality q at now_ns. hd yields the HD
// picture near the frame (null when none) and is asked at most once. True
// when a snapshot is due; *hd_pic is then the HD picture to attach or null.
// The first call only sets the baseline; a first HD picture is due at once;
// otherwise the quality must reach 1.25 x the last and 2 s must have
// passed, and once a track had an HD picture an SD-only snapshot must
// double the quality.
bool SnapshotDue(TrackState::Snap& s, float q, int64_t now_ns, const std::function<NV12Ptr()>& hd, NV12Ptr* hd_pic);

// Some started, reported track younger than 4 s has had no HD picture yet.
bool YoungTrackWantsHD(const TrackMap& tracks, int64_t now_ns);

}  // namespace tavrel::vision::pipeline
