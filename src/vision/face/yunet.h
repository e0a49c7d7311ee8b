// The YuNet face detector (the 2023mar export: one 1 x 3 x 640 x 640 input,
// 12 outputs). Threading as FaceDetector: Detect from any number of tasks;
// each call takes its own planes from the pool.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vision/face/detection.h"
#include "vision/face/planes.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::face {

inline constexpr int64_t kYuNetSide = 640;

class Detector final : public FaceDetector {
 public:
  void Close() override { session_->Close(); }
  std::vector<Detection> Detect(const img::RGB& pic) override;
  std::string Model() const override { return "yunet"; }
  runtime::Provider Provider() const override { return session_->provider(); }
  runtime::Stats Stats() const override { return session_->GetStats(); }
  float StrongScore() const override { return 0.7f; }
  const DetectorOptions& options() const { return opt_; }

 private:
  friend std::unique_ptr<Detector> NewDetector(runtime::Runtime&, const std::string&, const DetectorOptions&);
  Detector() = default;

  std::unique_ptr<runtime::Session> session_;
  DetectorOptions opt_;
  CanvasPool canvases_;
};

// Opens and checks the model. Throws NewSession's failure or "face: <path>
// is not the YuNet 2023mar model"; nothing stays open after a failure.
// Zero thresholds become 0.6 (score) and 0.3 (suppression).
std::unique_ptr<Detector> NewDetector(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt = {});

// The faces in the 12 outputs of one run, before suppression, in picture
// pixels (scale: canvas pixels per picture pixel). Outputs too short for the
// 640 grid are read only as far as they go; non-finite values never make a
// face.
std::vector<Detection> DecodeYuNet(std::span<const runtime::Tensor> out, double scale, float score_threshold);

}  // namespace tavrel::vision::face
