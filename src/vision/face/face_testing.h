// Test helpers of the face package: the runtime, the python3-onnx test
// models and painted pictures. Included by tests only.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace tavrel::vision::face::testing

// Declares rt as the loaded runtime or fails the test.
#define TAVREL_FACE_RUNTIME(rt)  \
  TAVREL_REQUIRE_ORT(ort_path_); \
  ::tavrel::vision::runtime::Runtime& rt = ::tavrel::vision::runtime::Load(ort_path_)
