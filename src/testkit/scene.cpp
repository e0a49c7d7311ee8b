#include "testkit/scene.h"

#include <stdexcept>

#include "base/json.h"
#include "testkit/process.h"

namespace tavrel::testkit {
namespace {

std::string Size(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

std::string Times(const std::vector<double>& times) {
  std::string out;
  for (double t : times) out += (out.empty() ? "" : ",") + std::to_string(t);
  return out;
}

std::string RunOrThrow(const std::vector<std::string>& argv) {
  Result r = Run(argv, {}, std::chrono::seconds(120));
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + r.err);
  return std::move(r.out);
}

}  // namespace

std::vector<SceneBox> SceneBoxes(int w, int h, double t) {
  const std::string out =
      RunOrThrow({"/usr/bin/python3", kSceneScript, "boxes", "--size", Size(w, h), "--times", Times({t})});
  const json::Json doc = json::Parse(out);
  std::vector<SceneBox> boxes;
  for (const json::Json& b : doc.at("boxes")) {
    const json::Json& box = b.at("box");
    boxes.push_back({b.at("actor").get<std::string>(), b.at("key").get<std::string>(), box.at(0).get<int>(),
                     box.at(1).get<int>(), box.at(2).get<int>(), box.at(3).get<int>()});
  }
  return boxes;
}

void WriteSceneClip(const std::string& path, int w, int h, int fps, const std::vector<double>& times) {
  RunOrThrow({"/usr/bin/python3", kSceneScript, "video", path, "--size", Size(w, h), "--fps", std::to_string(fps),
              "--times", Times(times)});
}

std::vector<std::string> DecodeRgb(const std::vector<std::string>& input, int w, int h, int frames) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(),
              {"-frames:v", std::to_string(frames), "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h), "-f",
               "rawvideo", "-pix_fmt", "rgb24", "-"});
  const std::string out = RunOrThrow(argv);
  const size_t size = static_cast<size_t>(w) * h * 3;
  std::vector<std::string> pictures;
  for (size_t at = 0; at + size <= out.size(); at += size) pictures.push_back(out.substr(at, size));
  if (pictures.size() != static_cast<size_t>(frames)) {
    throw std::runtime_error("ffmpeg decoded " + std::to_string(pictures.size()) + " of " + std::to_string(frames) +
                             " pictures");
  }
  return pictures;
}

}  // namespace tavrel::testkit
