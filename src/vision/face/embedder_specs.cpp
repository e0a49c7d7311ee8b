#include <fmt/format.h>

#include "base/error.h"
#include "vision/face/embedder.h"

namespace tavrel::vision::face {

namespace {
// 1/127.5 as a 32-bit float (0.007843137718737125).
constexpr float kUnit = float(1 / 127.5);
}  // namespace

const std::vector<EmbedderSpec>& EmbedderSpecs() {
  static const std::vector<EmbedderSpec> kSpecs{
      {"adaface_ir101", "ir101-wf12m-1", 512, 127.5f, kUnit, false, "adaface_ir101_fp16"},
      {"auraface", "v1-1", 512, 127.5f, kUnit, false, ""},
      {"sface", "2021dec-1", 128, 0, 1, false, ""},
      {"arcface_r50", "w600k-1", 512, 127.5f, kUnit, false, ""},
      {"arcface_r100", "glint360k-1", 512, 127.5f, kUnit, false, ""},
      {"edgeface_base", "base-1", 512, 127.5f, kUnit, false, ""},
  };
  return kSpecs;
}

EmbedderSpec SpecByName(const std::string& name) {
  if (name.empty()) return EmbedderSpecs().front();
  for (const EmbedderSpec& s : EmbedderSpecs())
    if (s.asset == name) return s;
  throw Error(fmt::format("face: unknown embedding model \"{}\"", name));
}

}  // namespace tavrel::vision::face
