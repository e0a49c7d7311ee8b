// readFrame: a person of a track read out of a picture with the worker's
// view priors, which see (and learn from) every candidate's reading.
#pragma once

#include <cstdint>
#include <span>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "worker/frames/person_frame.h"
#include "worker/people/person_reading.h"
#include "worker/people/person_track.h"

namespace tavrel::worker {

class ViewService;

// ReadPerson for the track's camera, with its face item telling whether a
// face was seen; `views` outlives the call and locks itself.
PersonRead ReadFrame(ViewService& views, const PoseEstimate& pose, const PersonTrack& track, const img::RGB& pic,
                     std::span<const img::Rect> others, int64_t ms, const img::Rect& box, bool from_picture);

}  // namespace tavrel::worker
