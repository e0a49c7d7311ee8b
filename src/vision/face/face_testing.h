// Test helpers of the face package: the runtime, the python3-onnx test
// models and painted pictures. Included by tests only.
#pragma once

#include <cstdint>
#include <string>

#include "vision/face/embedder.h"
#include "vision/face/scrfd.h"
#include "vision/img/rgb.h"
#include "vision/runtime/runtime.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::vision::face::testing {

using runtime::testing::ErrorOf;

// The models directory this package's script writes.
inline std::string Models() { return runtime::testing::ModelDir(TAVREL_TESTDATA "/make_models.py").string(); }
inline std::string ModelFile(const std::string& file) { return Models() + "/" + file; }

// A w x h picture of one colour.
inline img::RGB Solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
  img::RGB pic = img::RGB::Black(w, h);
  auto px = pic.mutable_pix();
  for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
  return pic;
}

// A fixture with the runtime, the default embedder on the CPU and
// detectors opened from test model files.
class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(ort);
    rt_ = &runtime::Load(ort);
    emb_ = NewEmbedder(*rt_, Models(), "cpu", "", false, false, SpecByName(""));
  }
  runtime::Runtime& rt() { return *rt_; }
  Embedder& emb() { return *emb_; }
  // An SCRFD detector ("scrfd_10g") on a test model file.
  std::unique_ptr<FaceDetector> Scrfd(const std::string& file) { return NewSCRFD(*rt_, ModelFile(file), "scrfd_10g"); }

 private:
  runtime::Runtime* rt_ = nullptr;
  std::unique_ptr<Embedder> emb_;
};

// A picture of seeded random bytes: colourful and sharp.
inline img::RGB Noise(int64_t w, int64_t h, uint32_t seed = 12345) {
  img::RGB pic = img::RGB::Black(w, h);
  for (uint8_t& b : pic.mutable_pix()) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return pic;
}

// Seeded random bytes within 40..209: faces in it pass every quality check
// (bright enough, nothing burnt out, sharp, colourful).
inline img::RGB Texture(int64_t w, int64_t h) {
  img::RGB pic = img::RGB::Black(w, h);
  uint32_t s = 3;
  for (uint8_t& b : pic.mutable_pix()) b = uint8_t(40 + ((s = s * 1103515245 + 12345) >> 16) % 170);
  return pic;
}

}  // namespace tavrel::vision::face::testing

// Declares rt as the loaded runtime or fails the test.
#define TAVREL_FACE_RUNTIME(rt)  \
  TAVREL_REQUIRE_ORT(ort_path_); \
  ::tavrel::vision::runtime::Runtime& rt = ::tavrel::vision::runtime::Load(ort_path_)
