// The sample check: one candidate face picture judged against a person the
// way enrolment would see it, answered with a verdict word. Nothing is
// stored and nothing of the picture, the embedding or a name reaches a log
// line or an error text.
//
// Threads: any; the extractor, the finder and the gallery are safe for
// concurrent use. The picture stays in the caller's memory (at most the
// upload's 10 MiB) and is decoded once when the extractor is the loaded face
// analyser.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "base/encoding.h"
#include "base/json_fwd.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"

namespace tavrel::gallery {
class Extractor;
class Store;
}  // namespace tavrel::gallery
namespace tavrel::guided {
class FaceFinder;
}
namespace tavrel::vision::face {
class Analyzer;
}

namespace tavrel::worker {

// The source words the extractor gets: an upload of the app, an event's
// face crop.
inline constexpr const char* kCheckUpload = "library";
inline constexpr const char* kCheckEventFace = "event";

struct OtherRef {
  std::string person_id{};
  std::string name{};  // empty when that person cannot be read
  float similarity = 0;
};

// Every key is written; an empty optional is null.
struct CheckResult {
  std::string verdict{};  // good, unlike_person, matches_other_person, no_face, multiple_faces or a quality word
  float quality = 0;      // two decimals
  std::optional<std::string> bucket{};
  std::optional<float> eye_px{};        // two decimals; uploads only
  std::optional<img::Rect> face_box{};  // fractions of the picture; uploads only
  std::optional<float> similarity{};    // two decimals
  std::optional<OtherRef> other{};      // with matches_other_person
};

json::Json CheckResultJson(const CheckResult& r);

// What the check runs on; the pointers outlive the call.
struct CheckModels {
  gallery::Extractor* extractor = nullptr;     // none: no face model
  vision::face::Analyzer* analyzer = nullptr;  // the loaded face analyser, when there is one
  guided::FaceFinder* finder = nullptr;        // for an upload's eye distance and box; none: left null
};

// Judges picture (an upload's JPEG or PNG, or an event's crop) for
// person_id, with source kCheckUpload or kCheckEventFace. Throws
// gallery::kErrNoExtractor without an extractor, and the extractor's and
// the gallery's failures unchanged.
CheckResult CheckSample(std::stop_token stop, gallery::Store& g, const CheckModels& m, const std::string& person_id,
                        const std::string& source, const base::Bytes& picture);

// Fills eye_px and face_box from the face with the widest eye distance that
// finder finds in pic (the first on ties); nothing when it finds none or
// fails.
void FaceGeometry(guided::FaceFinder& finder, const img::RGB& pic, CheckResult& r);

}  // namespace tavrel::worker
