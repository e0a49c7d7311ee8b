// The SCRFD face detector with keypoints ("scrfd_10g", "scrfd_2.5g"): one
// model opened twice, on a 640 and a 320 canvas, through the model's free
// "?" side. Threading as FaceDetector: Detect from any number of tasks; each
// call takes its own planes from its canvas's pool.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vision/face/detection.h"
#include "vision/face/planes.h"
#include "vision/runtime/session.h"

namespace tavrel::vision::face {

// The SCRFD family's pose calibration.
inline constexpr PoseCal kScrfdPose{0.56, 95};
// Pictures up to this longer side run on the small canvas.
inline constexpr int64_t kSmallCanvasMax = 400;

class SCRFD final : public FaceDetector {
 public:
  void Close() override;
  std::vector<Detection> Detect(const img::RGB& pic) override;
  std::string Model() const override { return name_; }
  runtime::Provider Provider() const override { return big_.session->provider(); }
  runtime::Stats Stats() const override { return big_.session->GetStats(); }
  float StrongScore() const override { return 0.6f; }
  const DetectorOptions& options() const { return opt_; }

 private:
  friend std::unique_ptr<SCRFD> NewSCRFD(runtime::Runtime&, const std::string&, const std::string&,
                                         const DetectorOptions&);
  // One fixed input size of the model.
  struct Canvas {
    int64_t size = 0;
    std::unique_ptr<runtime::Session> session;
    CanvasPool canvases;
  };
  SCRFD() = default;
  static void Open(Canvas& c, runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt);
  // Both canvases on the CPU with the weights held once; false when they
  // cannot be opened so, and nothing is open. Throws the refusal for a
  // model without the SCRFD contract.
  bool OpenSharing(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt);

  std::string name_;
  Canvas big_, small_;
  DetectorOptions opt_;
};

// Opens the 640 canvas, then the 320 one. Throws NewSession's failure or
// "face: <path> is not an SCRFD model with keypoints"; nothing stays open
// after a failure. Zero thresholds become 0.5 (score) and 0.4 (suppression).
std::unique_ptr<SCRFD> NewSCRFD(runtime::Runtime& rt, const std::string& path, const std::string& name,
                                const DetectorOptions& opt = {});

// The faces in the 9 outputs of one run on a canvas of side size, before
// suppression, in picture pixels. Outputs too short for the grid are read
// only as far as they go; non-finite values never make a face.
std::vector<Detection> DecodeScrfd(std::span<const runtime::Tensor> out, int64_t size, double scale,
                                   float score_threshold);

}  // namespace tavrel::vision::face
