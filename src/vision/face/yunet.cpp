#include "vision/face/yunet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vision/face/canvas_run.h"
#include "vision/face/finite.h"
#include "vision/face/planes.h"
#include "vision/face/suppress.h"

namespace tavrel::vision::face {

namespace {

constexpr int kStrides[] = {8, 16, 32};
// YuNet takes raw bytes in blue, green, red order.
constexpr PlaneFormat kFormat{{2, 1, 0}, 0.0f, 1.0f};

bool IsYuNet(const runtime::Session& s) {
  if (s.Inputs().size() != 1 || s.Outputs().size() != 12) return false;
  const std::vector<int64_t>& in = s.Inputs()[0].shape;
  return in.size() == 4 && in[2] == kYuNetSide && in[3] == kYuNetSide;
}

}  // namespace

std::unique_ptr<Detector> NewDetector(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt) {
  std::unique_ptr<Detector> d(new Detector());
  d->session_ = OpenChecked(rt, path, opt, {}, IsYuNet, fmt::format("face: {} is not the YuNet 2023mar model", path));
  d->opt_ = opt;
  if (d->opt_.score_threshold == 0) d->opt_.score_threshold = 0.6f;
  if (d->opt_.nms_threshold == 0) d->opt_.nms_threshold = 0.3f;
  return d;
}

std::vector<Detection> DecodeYuNet(std::span<const runtime::Tensor> out, double scale, float score_threshold) {
  std::vector<Detection> found;
  if (out.size() < 12) return found;
  const float inv = float(1.0 / scale);
  for (int i = 0; i < 3; ++i) {
    const int s = kStrides[i];
    const int64_t cols = kYuNetSide / s;
    const std::vector<float>& cls = out[i].data;
    const std::vector<float>& obj = out[3 + i].data;
    const std::vector<float>& box = out[6 + i].data;
    const std::vector<float>& kps = out[9 + i].data;
    const size_t n = std::min({cls.size(), obj.size(), box.size() / 4, kps.size() / 10, size_t(cols * cols)});
    for (size_t k = 0; k < n; ++k) {
      const float c = std::clamp(cls[k], 0.0f, 1.0f), o = std::clamp(obj[k], 0.0f, 1.0f);
      // Written so that NaN fails both tests.
      if (!(c * o > 0)) continue;
      const float score = std::sqrt(c * o);
      if (!(score >= score_threshold)) continue;
      const float col = float(int64_t(k) % cols), row = float(int64_t(k) / cols);
      const float* b = &box[4 * k];
      const float cx = (b[0] + col) * s, cy = (b[1] + row) * s;
      const float hw = std::exp(b[2]) * s * 0.5f, hh = std::exp(b[3]) * s * 0.5f;
      Detection d;
      d.score = score;
      d.box = {(cx - hw) * inv, (cy - hh) * inv, (cx + hw) * inv, (cy + hh) * inv};
      const float* p = &kps[10 * k];
      for (int l = 0; l < 5; ++l) d.points.p[l] = {(p[2 * l] + col) * s * inv, (p[2 * l + 1] + row) * s * inv};
      if (AllFinite(d)) found.push_back(d);
    }
  }
  return found;
}

std::vector<Detection> Detector::Detect(const img::RGB& pic) {
  if (pic.w() == 0 || pic.h() == 0) return {};
  return RunCanvas(*session_, canvases_, pic, kYuNetSide, kFormat, [&](const auto& out, const Fit& fit) {
    return Suppress(DecodeYuNet(out, fit.scale, opt_.score_threshold), opt_.nms_threshold);
  });
}

}  // namespace tavrel::vision::face
