// Enrolled tracks: one gallery enrolment sample (a body photo or a skeleton
// record) as a one-sample cross-camera track, so enrolled people can be
// matched before they were ever tracked.
//
// Pure apart from the describer's model runs; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vision/gallery/sample.h"
#include "vision/look/describer.h"
#include "vision/xcam/track.h"

namespace tavrel::look {

// Pictures above this many pixels are refused from their header, before
// anything is allocated for them (the gallery extractor's limit).
inline constexpr int64_t kMaxPixels = 50'000'000;

// The track of the sample's bytes for the person: from its skeleton record
// (camera, facing, gait of the walking sequence and, for "skeleton"
// samples, the shape and view of the record) or, for "body" samples with a
// describer, from the described photo. Boxes that are not finite and
// positive in pixels are never measured: such a main box gives no shape,
// such a walking frame is skipped. None for anything unreadable: no record
// and no picture, a picture that does not decode or is too large, a
// describe error, or a skeleton sample with neither shape nor gait. Never
// throws for bad bytes.
std::optional<xcam::Track> Enrolled(const std::string& person_id, std::span<const uint8_t> data,
                                    const Describer* describer, const gallery::Sample& sample);

// The facing of a guided label: "front", "side" or "back" when the label
// ends in it; empty otherwise.
std::string FacingOfLabel(const std::string& label);

}  // namespace tavrel::look
