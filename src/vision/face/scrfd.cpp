#include "vision/face/scrfd.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "vision/face/canvas_run.h"
#include "vision/face/finite.h"
#include "vision/face/optimized_weights.h"
#include "vision/face/planes.h"
#include "vision/face/suppress.h"

namespace tavrel::vision::face {

namespace {

constexpr int kStrides[] = {8, 16, 32};
constexpr int kAnchorsPerCell = 2;
// Red, green, blue as (byte - 127.5) / 128.
constexpr PlaneFormat kFormat{{0, 1, 2}, 127.5f, 0.0078125f};

bool IsScrfd(const runtime::Session& s) {
  return s.Inputs().size() == 1 && s.Inputs()[0].shape.size() == 4 && s.Outputs().size() == 9;
}

std::string Refusal(const std::string& path) { return fmt::format("face: {} is not an SCRFD model with keypoints", path); }

}  // namespace

void SCRFD::Open(Canvas& c, runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt) {
  // The exported model's height and width are the free dimension "?".
  c.session = OpenChecked(rt, path, opt, {{"?", c.size}}, IsScrfd, Refusal(path));
}

bool SCRFD::OpenSharing(runtime::Runtime& rt, const std::string& path, const DetectorOptions& opt) {
  // Each canvas optimises to its own graph over the same weights; as two
  // plain sessions they would hold the weights twice.
  if (runtime::Resolve(rt, opt.provider) != "cpu") return false;
  std::vector<std::unique_ptr<runtime::Session>> sessions;
  try {
    std::vector<runtime::OptimizedModel> models;
    for (const Canvas* c : {&big_, &small_}) {
      runtime::SessionOptions so;
      so.free_dims = {{"?", c->size}};
      models.push_back(runtime::Optimize(rt, path, so));
    }
    sessions = OpenSharingWeights(rt, path, std::move(models));
  } catch (const Error&) {
    // The canvases then open on their own, which reports what is wrong.
    return false;
  }
  if (!IsScrfd(*sessions[0]) || !IsScrfd(*sessions[1])) throw Error(Refusal(path));
  big_.session = std::move(sessions[0]);
  small_.session = std::move(sessions[1]);
  return true;
}

std::unique_ptr<SCRFD> NewSCRFD(runtime::Runtime& rt, const std::string& path, const std::string& name,
                                const DetectorOptions& opt) {
  std::unique_ptr<SCRFD> d(new SCRFD());
  d->name_ = name;
  d->big_.size = 640;
  d->small_.size = 320;
  if (!d->OpenSharing(rt, path, opt)) {
    SCRFD::Open(d->big_, rt, path, opt);
    try {
      SCRFD::Open(d->small_, rt, path, opt);
    } catch (...) {
      d->big_.session->Close();
      throw;
    }
  }
  d->opt_ = opt;
  if (d->opt_.score_threshold == 0) d->opt_.score_threshold = 0.5f;
  if (d->opt_.nms_threshold == 0) d->opt_.nms_threshold = 0.4f;
  return d;
}

void SCRFD::Close() {
  big_.session->Close();
  small_.session->Close();
}

std::vector<Detection> DecodeScrfd(std::span<const runtime::Tensor> out, int64_t size, double scale,
                                   float score_threshold) {
  std::vector<Detection> found;
  if (out.size() < 9) return found;
  const float inv = float(1.0 / scale);
  for (int i = 0; i < 3; ++i) {
    const int s = kStrides[i];
    const int64_t cols = size / s;
    const std::vector<float>& scores = out[i].data;
    const std::vector<float>& dist = out[3 + i].data;
    const std::vector<float>& kps = out[6 + i].data;
    const size_t n = std::min({scores.size(), dist.size() / 4, kps.size() / 10, size_t(cols * cols * kAnchorsPerCell)});
    for (size_t k = 0; k < n; ++k) {
      // Written so that NaN fails.
      if (!(scores[k] >= score_threshold)) continue;
      const int64_t cell = int64_t(k) / kAnchorsPerCell;
      // The cell's corner, no half-cell offset.
      const float cx = float(cell % cols * s), cy = float(cell / cols * s);
      const float* d = &dist[4 * k];
      Detection f;
      f.score = scores[k];
      f.box = {(cx - d[0] * s) * inv, (cy - d[1] * s) * inv, (cx + d[2] * s) * inv, (cy + d[3] * s) * inv};
      const float* p = &kps[10 * k];
      for (int l = 0; l < 5; ++l) f.points.p[l] = {(p[2 * l] * s + cx) * inv, (p[2 * l + 1] * s + cy) * inv};
      f.pose = &kScrfdPose;
      if (AllFinite(f)) found.push_back(f);
    }
  }
  return found;
}

std::vector<Detection> SCRFD::Detect(const img::RGB& pic) {
  if (pic.w() == 0 || pic.h() == 0) return {};
  Canvas& c = std::max(pic.w(), pic.h()) <= kSmallCanvasMax ? small_ : big_;
  return RunCanvas(*c.session, c.canvases, pic, c.size, kFormat, [&](const auto& out, const Fit& fit) {
    return Suppress(DecodeScrfd(out, c.size, fit.scale, opt_.score_threshold), opt_.nms_threshold);
  });
}

}  // namespace tavrel::vision::face
