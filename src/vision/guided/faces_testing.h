// Test helpers of the face finder: a face detector answering chosen
// detections (or failing), a finder answering chosen faces, and the
// landmarks of a frontal face. Included by tests and the benchmark only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vision/face/detection.h"
#include "vision/guided/faces.h"

namespace tavrel::guided::testing {

// Frontal landmarks with the eyes eye pixels apart around (cx, cy), in the
// proportions of the face package's test faces.
inline vision::face::Landmarks Frontal(double cx, double cy, double eye) {
  const double k = eye / 50;
  return {{{{cx - 25 * k, cy},
            {cx + 25 * k, cy},
            {cx, cy + 33.6 * k},
            {cx - 20 * k, cy + 60 * k},
            {cx + 20 * k, cy + 60 * k}}}};
}

// Answers dets for every picture, or throws fail when it is not empty.
class FakeDetector final : public vision::face::FaceDetector {
 public:
  std::vector<vision::face::Detection> dets;
  std::string fail;
  float strong = 0.7f;
  int calls = 0;

  void Close() override {}
  std::vector<vision::face::Detection> Detect(const img::RGB&) override {
    ++calls;
    if (!fail.empty()) throw std::runtime_error(fail);
    return dets;
  }
  std::string Model() const override { return "scrfd_10g"; }
  vision::runtime::Provider Provider() const override { return {}; }
  vision::runtime::Stats Stats() const override { return {}; }
  float StrongScore() const override { return strong; }
};

// Answers faces(pic) for every search and records the searched sizes.
class FakeFinder final : public FaceFinder {
 public:
  std::function<std::vector<guided::Face>(const img::RGB&)> faces;
  std::vector<std::pair<int64_t, int64_t>> searched;

  std::vector<guided::Face> Find(const img::RGB& pic) override {
    searched.emplace_back(pic.w(), pic.h());
    return faces ? faces(pic) : std::vector<guided::Face>{};
  }
};

}  // namespace tavrel::guided::testing
