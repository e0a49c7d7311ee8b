// Test helper: a models folder with the python3-onnx stand-ins of every
// model the vision set-up loads. Included by tests only.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testkit/scene.h"
#include "vision/runtime/runtime_testing.h"

namespace tavrel::analysis::testing {

// Writes the stand-ins of the detector, face detector, face embedder, pose
// and appearance models under their catalogue file names into dir.
inline void WriteVisionModels(const std::filesystem::path& dir) {
  // The face script also writes a placeholder yolox_s.onnx; the detector's
  // own script runs after it and replaces it with a real stand-in.
  for (const char* pkg : {"face", "detect", "pose", "reid"}) {
    const std::string cmd = std::string("/usr/bin/python3 ") + TAVREL_VISION_SRC + "/" + pkg +
                            "/testdata/make_models.py " + dir.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed (is python3-onnx installed?)");
  }
}

// One models folder for the whole test process, written on first use and
// removed at exit.
inline const std::filesystem::path& SharedVisionModels() {
  struct Dir {
    std::filesystem::path path;
    Dir() {
      char tmpl[] = "/tmp/tavrel-vision-models-XXXXXX";
      path = mkdtemp(tmpl);
      WriteVisionModels(path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// A models folder at dir for tests on the scene camera: the stand-ins, with
// the scene's colour-keyed detector (testkit/scene.h) as the person
// detector. Gives dir.
inline std::filesystem::path WriteSceneVisionModels(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::copy(SharedVisionModels(), dir, fs::copy_options::recursive);
  fs::copy_file(vision::runtime::testing::ModelDir(testkit::kSceneDetector) / "yolox_s.onnx", dir / "yolox_s.onnx",
                fs::copy_options::overwrite_existing);
  return dir;
}

}  // namespace tavrel::analysis::testing
