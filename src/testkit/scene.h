// The test scene (scene.py beside this file) from C++: its true boxes, clips
// of it made by ffmpeg, and raw RGB pictures that ffmpeg decodes from a file
// or a camera. The scene's detector graph is scene_detector.py, built with
// vision::runtime::testing::ModelDir(kSceneDetector). Tests only; each call
// runs its child to the end (bounded by a hang guard) and throws
// std::runtime_error when it fails.
#pragma once

#include <string>
#include <vector>

namespace tavrel::testkit {

inline constexpr const char* kSceneScript = TAVREL_TESTKIT_DIR "/scene.py";
inline constexpr const char* kSceneDetector = TAVREL_TESTKIT_DIR "/scene_detector.py";

// One actor in the picture: its name ("figure", "car", "coat"), key colour
// ("red", "blue", "magenta") and box in pixels, x1 and y1 one past the last
// pixel painted.
struct SceneBox {
  std::string actor, key;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The actors present at second t of the scene in a w x h picture.
std::vector<SceneBox> SceneBoxes(int w, int h, double t);

// Writes an H.264 clip (container by the file's name) holding the scene at
// `times`, one picture each, played at fps.
void WriteSceneClip(const std::string& path, int w, int h, int fps, const std::vector<double>& times);

// The first `frames` pictures ffmpeg decodes from `input` (its input
// arguments, ending with "-i <file or URL>"), scaled to w x h, as packed
// RGB (3 * w * h bytes each).
std::vector<std::string> DecodeRgb(const std::vector<std::string>& input, int w, int h, int frames);

}  // namespace tavrel::testkit
