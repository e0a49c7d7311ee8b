#include "worker/unknown/face_embedder.h"

#include "analysis/vision_setup.h"
#include "base/error.h"
#include "vision/face/analyzer.h"
#include "vision/img/still.h"
#include "worker/events/crop_quality.h"

namespace tavrel::worker {
namespace {

// The clustering's level when no analyzer says otherwise.
constexpr float kDefaultJoin = 0.45f;

}  // namespace

FaceEmbed FaceEmbedder(const FaceEmbedHook& hook, analysis::Vision* vision) {
  if (hook) {
    return
        [hook](std::span<const uint8_t> picture) { return hook(std::vector<uint8_t>(picture.begin(), picture.end())); };
  }
  if (vision == nullptr || !vision->faces) return nullptr;
  vision::face::Analyzer* faces = vision->faces.get();
  return [faces](std::span<const uint8_t> picture) {
    auto rgb = img::FromImage(picture, int64_t(kMaxCropSide) * kMaxCropSide);
    if (!rgb) throw Error("unknown: the face picture does not decode");
    return faces->EmbedAligned(*rgb).first;
  };
}

float JoinThreshold(const FaceEmbedHook& hook, analysis::Vision* vision) {
  if (!hook && vision != nullptr && vision->faces) {
    const float match = vision->faces->thresholds().match;
    if (match > 0) return match;
  }
  return kDefaultJoin;
}

}  // namespace tavrel::worker
