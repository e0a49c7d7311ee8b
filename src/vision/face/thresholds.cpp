#include "vision/face/thresholds.h"

#include <map>
#include <utility>

namespace tavrel::vision::face {

Thresholds ThresholdsFor(const EmbedderSpec& spec) {
  static const std::map<std::string, Thresholds> kByEmbedder{
      {"adaface_ir101", {0.28f, 0.15f, 0.25f, 0.86f, "plain"}},
      {"arcface_r100", {0.29f, 0.16f, 0.28f, 0.815f, "plain"}},
      {"arcface_r50", {0.27f, 0.14f, 0.27f, 0.805f, "plain"}},
      {"edgeface_base", {0.30f, 0.17f, 0.29f, 0.753f, "plain"}},
      {"auraface", {0.39f, 0.25f, 0.47f, 0.61f, "masked"}},
  };
  // Every other embedder (sface among them).
  static const Thresholds kOther{0.43f, 0.30f, 0.40f, 0.873f, "plain"};
  const auto it = kByEmbedder.find(spec.asset);
  return it == kByEmbedder.end() ? kOther : it->second;
}

Thresholds ThresholdsWith(const std::string& detector, const EmbedderSpec& spec) {
  // Measured per pair: the detector's landmarks move the crop, and with it
  // how much the painted mask changes the vector.
  static const std::map<std::pair<std::string, std::string>, float> kInvariance{
      {{"adaface_ir101", "yunet"}, 0.735f},      {{"adaface_ir101", "scrfd_10g"}, 0.863f},
      {{"adaface_ir101", "scrfd_2.5g"}, 0.867f}, {{"arcface_r100", "yunet"}, 0.766f},
      {{"arcface_r100", "scrfd_10g"}, 0.815f},   {{"arcface_r100", "scrfd_2.5g"}, 0.845f},
      {{"arcface_r50", "yunet"}, 0.746f},        {{"arcface_r50", "scrfd_10g"}, 0.805f},
      {{"arcface_r50", "scrfd_2.5g"}, 0.872f},   {{"auraface", "yunet"}, 0.61f},
      {{"auraface", "scrfd_10g"}, 0.688f},       {{"auraface", "scrfd_2.5g"}, 0.707f},
      {{"edgeface_base", "yunet"}, 0.695f},      {{"edgeface_base", "scrfd_10g"}, 0.753f},
      {{"edgeface_base", "scrfd_2.5g"}, 0.778f}, {{"sface", "yunet"}, 0.873f},
      {{"sface", "scrfd_10g"}, 0.905f},          {{"sface", "scrfd_2.5g"}, 0.906f},
  };
  Thresholds t = ThresholdsFor(spec);
  const auto it = kInvariance.find({spec.asset, detector});
  if (it != kInvariance.end()) t.mask_invariance = it->second;
  return t;
}

}  // namespace tavrel::vision::face
