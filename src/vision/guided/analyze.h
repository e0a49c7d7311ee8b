// The guided vision adapter: between the analysis pipeline's frames and the
// coverage engine. It turns the pipeline's persons into the follower's list
// of seen people and measures the one person the engine picked: a crop from
// the best picture (HD when there is one), the others painted over, the
// light on the person, the face in the head region (embedded lazily), the
// body pose, and a lazy JPEG of the crop.
//
// Boxes from the pipeline are not trusted: NaN, infinite or inverted ones
// are left out, pixel ranges are computed in 64 bits and clipped. The shot's
// pictures are never changed; the lazy JPEG and embed functions keep only
// their copy of the crop and the aligned face.
//
// A Vision is read-only once built; its operations run from any thread at
// once when its finder and estimator allow it (the model-backed ones do).
// The session calls them without holding its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vision/guided/coverage.h"
#include "vision/guided/faces.h"
#include "vision/img/nv12.h"
#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/pose/estimator.h"
#include "vision/pose/keypoints.h"

namespace tavrel::guided {

// Persons of a shot beyond this many are ignored: a detector gone wrong
// must not make masking cost persons x crop pixels.
inline constexpr size_t kMaxShotPersons = 128;

// One person detection of the analysed frame.
struct Person {
  img::Rect box;  // SD pixels
  float score = 0;
  uint64_t track_id = 0;    // 0 when untracked
  std::string person_id{};  // the recognised gallery person, may be empty
};

// One analysed frame as the session hands it over. The pictures are shared
// with the pipeline and never changed.
struct Shot {
  int64_t at_ms = 0;
  std::shared_ptr<const img::RGB> sd{};   // person boxes are in its pixels; may be null
  std::shared_ptr<const img::NV12> hd{};  // the same moment in HD, or null
  std::vector<Person> persons{};
};

// The 17 body keypoints of the person in box (pixels of pic). Throws the
// model's failure.
class PoseEstimator {
 public:
  virtual ~PoseEstimator() = default;
  virtual Keypoints Estimate(const img::RGB& pic, const img::Rect& box) = 0;
};

// The estimator over the pose model, which must outlive it.
class ModelPose final : public PoseEstimator {
 public:
  explicit ModelPose(vision::pose::Estimator& est) : est_(est) {}
  Keypoints Estimate(const img::RGB& pic, const img::Rect& box) override { return est_.Estimate(pic, box); }

 private:
  vision::pose::Estimator& est_;
};

// The models of one session; each may be absent.
struct Vision {
  std::shared_ptr<FaceFinder> faces{};
  std::shared_ptr<PoseEstimator> pose{};
  EmbedFn embed{};

  // One Seen per person of score at least 0.5 with a usable box, in shot
  // order, with its colour signature on the SD picture; empty without an SD
  // picture of non-zero size.
  std::vector<Seen> People(const Shot& shot) const;
  // The observation of the frame: At and Seen always; the measured person
  // when pick indexes seen and that entry's Det the shot's persons. A face
  // is searched when probe or face; the pose estimated when pose and not
  // probe. Finder and estimator failures give no face and no pose.
  FrameObs ObserveFor(const std::vector<Seen>& seen, const Shot& shot, int pick, bool probe, bool face,
                      bool pose) const;

 private:
  void Measure(FrameObs& obs, const Shot& shot, size_t det, bool face, bool pose) const;
};

// Paints the others' boxes (crop pixels) mid-grey, except pixels whose
// centre lies in self (edges included); the count of pixels changed, each
// counted once. Boxes with NaN are left out.
int64_t MaskOthers(img::RGB& crop, const std::vector<img::Rect>& others, img::Rect self);

struct Photometry {
  float luma = 0;        // mean, 0..255
  float clipped = 0;     // share of samples with luma >= 250
  float saturation = 0;  // mean (max - min) / max
};
// Over the box (pixels of pic, clipped), about 4000 samples at most; zeros
// for an empty range or a NaN box.
Photometry PhotometryOf(const img::RGB& pic, img::Rect box);

// "infrared" below a mean saturation of 0.04, else "dim" below luma 85,
// else "day".
std::string_view LightingOf(const Photometry& p);

}  // namespace tavrel::guided
