// Samples from a tagged picture: when the user names the person of a track
// and no frame of the event's video serves, the track's own picture gives
// the person a face sample (the crop kept beside the picture), a body
// sample (the body crop) and a skeleton sample (the body crop with its pose
// record inside), each with source "tag" and origin "user", pending in the
// gallery until an enrolment job judges them. Each sample that cannot be
// made leaves a short reason instead.
//
// Also the face gate that the frame harvest and the tagged frames share,
// and the pose estimator (pose_source.h). Threads: any; the gallery, the extractor,
// the pose estimator and the view service lock themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "store/events.h"
#include "vision/gallery/sample.h"
#include "vision/gallery/types.h"
#include "worker/people/person_reading.h"
#include "worker/people/person_track.h"

namespace tavrel::analysis {
class Vision;
}
namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

// A box shorter than this (picture pixels) gives no body sample.
inline constexpr float kMinBodyHeight = 128;
// A body box within this many pixels of the top or bottom edge is cut.
inline constexpr float kBodyEdge = 1;
// Without a face crop, a body at least this share of the picture's height
// tells the orientation that the face is hidden.
inline constexpr float kFaceMissedShare = 0.3f;
// JPEG quality of body samples.
inline constexpr int kBodySampleQuality = 90;

// The extractor the face gate uses: the configured gallery extractor, else
// the face analyzer of the loaded vision, else none.
gallery::Extractor* FaceGateExtractor(gallery::Extractor* configured, const analysis::Vision* vision);

// Why the face crop (JPEG) is not usable for the gallery; empty when it
// is. With an extractor: its reason for the crop extracted as a "face" of
// source "tag" ("unreadable" when extraction fails); without: the reason
// of CropQuality.
std::string FaceGate(std::stop_token stop, gallery::Extractor* extractor, std::span<const uint8_t> crop);

struct TagSampleDeps {
  std::filesystem::path data_dir{};  // the event pictures live under it
  std::shared_ptr<gallery::Store> gallery{};
  gallery::Extractor* face_extractor = nullptr;  // FaceGateExtractor; none: CropQuality grades
  PoseEstimate pose{};                           // empty: no pose model
  ObserveView observe{};                         // the view service's Observe
};

struct TagSamplesResult {
  std::vector<gallery::Sample> samples{};  // face, body, skeleton, as made
  std::vector<std::string> skipped{};      // "type:reason" per sample not made
};

// Adds a sample of a tag (source "tag", origin "user") to out, or the type,
// ":" and the error's kind to its skipped reasons.
std::optional<gallery::Sample> AddTagSample(gallery::Store& g, TagSamplesResult& out, const std::string& person_id,
                                            const std::string& type, std::span<const uint8_t> bytes,
                                            const std::optional<gallery::GuidedLabel>& label);

// Adds the samples of a tag's pictures in one gallery batch (source "tag",
// origin "user"); see gallery::Store::AddSamples.
std::vector<gallery::AddedSample> AddTagSamples(gallery::Store& g, const std::string& person_id,
                                                std::span<const gallery::NewSample> samples);

// "tag_" and the event id without its "evt_" prefix (the id as it is
// without one).
std::string TagSession(std::string_view event_id);

// The samples of the track's own picture for person_id, the track being a
// person track of the displayed event; deps.gallery is the open gallery
// (null: each sample skipped with the kind of gallery::kErrClosed). Never
// throws: every problem is a
// skipped reason ("face:no_face", "face:<gate reason>", "body:no_person",
// "body:too_small", "body:cropped_body", "body:unreadable",
// "skeleton:no_keypoints", or the type and the kind of a gallery error),
// and the samples made before it stay.
TagSamplesResult TagSamples(std::stop_token stop, const TagSampleDeps& deps, const PersonTrack& track,
                            const std::string& person_id, const store::Event& displayed);

}  // namespace tavrel::worker
