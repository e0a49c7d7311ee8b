#include "vision/detect/detector.h"

#include <fmt/format.h>

#include "base/error.h"
#include "vision/detect/letterbox.h"

namespace tavrel::vision::detect {

namespace {

using Clock = std::chrono::steady_clock;

bool IsYolox(const runtime::Session& s) {
  if (s.Inputs().size() != 1 || s.Outputs().size() != 1) return false;
  const runtime::TensorInfo& in = s.Inputs()[0];
  const runtime::TensorInfo& out = s.Outputs()[0];
  // A dynamic side reads as a non-positive dimension; a float16 or integer
  // tensor is not float.
  return in.is_float && in.shape.size() == 4 && in.shape[1] == 3 && in.shape[2] == in.shape[3] && in.shape[2] > 0 &&
         in.shape[2] <= kMaxSide && out.is_float && out.shape.size() == 3 && out.shape[2] == kRowValues;
}

runtime::Nanos Since(Clock::time_point t0) { return std::chrono::duration_cast<runtime::Nanos>(Clock::now() - t0); }

}  // namespace

std::unique_ptr<Detector> New(runtime::Runtime& rt, const std::string& model_path, const Options& opt) {
  std::unique_ptr<Detector> d(new Detector());
  runtime::SessionOptions so;
  so.provider = opt.provider;
  so.cache_dir = opt.cache_dir;
  d->session_ = runtime::NewSession(rt, model_path, so);
  if (!IsYolox(*d->session_)) throw Error(fmt::format("detect: {} is not a YOLOX COCO model", model_path));
  runtime::BatchOptions batch;
  batch.max_batch = opt.max_batch;
  batch.max_wait = opt.max_wait;
  d->batcher_ = runtime::NewBatcher(*d->session_, batch);

  d->opt_ = opt;
  if (!(d->opt_.score_threshold > 0)) d->opt_.score_threshold = 0.1f;
  if (!(d->opt_.nms_threshold > 0)) d->opt_.nms_threshold = 0.45f;
  d->side_ = d->session_->Inputs()[0].shape[2];
  const int64_t want = AnchorCount(d->side_);
  const int64_t have = d->session_->Outputs()[0].shape[1];
  if (have != want) throw Error(fmt::format("detect: model has {} anchors, expected {}", have, want));
  d->grid_ = BuildGrid(d->side_);
  return d;
}

Detector::~Detector() { Close(); }

void Detector::Close() {
  // The batcher first: it runs on the session.
  if (batcher_) batcher_->Close();
  if (session_) session_->Close();
}

std::vector<runtime::Tensor> Detector::Infer(const runtime::Context& ctx, const img::RGB& pic, Frame& frame,
                                             bool timed) {
  const auto t0 = Clock::now();
  std::vector<float> item = batcher_->Buffer();
  frame = {Letterbox(pic, side_, item), pic.w(), pic.h()};
  if (timed) pre_.Record(Since(t0), 1);
  std::vector<runtime::Tensor> out;
  try {
    out = batcher_->Infer(ctx, item);
  } catch (...) {
    batcher_->Release(std::move(item));
    throw;
  }
  batcher_->Release(std::move(item));
  return out;
}

std::span<const float> Detector::Rows(const std::vector<runtime::Tensor>& out) const {
  const size_t want = grid_.size() * kRowValues;
  const size_t have = out.empty() ? 0 : out[0].data.size();
  if (have != want) throw Error(fmt::format("detect: model output has {} values, expected {}", have, want));
  return out[0].data;
}

std::vector<Object> Detector::Run(const runtime::Context& ctx, const img::RGB& pic, float min_score, bool all) {
  Frame frame;
  std::vector<runtime::Tensor> out = Infer(ctx, pic, frame, /*timed=*/!all);
  const auto t0 = Clock::now();
  std::vector<Object> objs;
  {
    // The outputs go back to the pool however decoding ends.
    struct GiveBack {
      runtime::Batcher& b;
      std::vector<runtime::Tensor>& out;
      ~GiveBack() { b.Recycle(std::move(out)); }
    } give_back{*batcher_, out};
    Decode(Rows(out), grid_, frame, min_score, all, objs);
  }
  Suppress(objs, opt_.nms_threshold, /*by_label=*/all);
  if (!all) post_.Record(Since(t0), 1);
  return objs;
}

std::vector<Object> Detector::Detect(const runtime::Context& ctx, const img::RGB& pic) {
  return Run(ctx, pic, opt_.score_threshold, /*all=*/false);
}

std::vector<Object> Detector::DetectAll(const runtime::Context& ctx, const img::RGB& pic, float min_score) {
  return Run(ctx, pic, min_score, /*all=*/true);
}

std::vector<img::Rect> Detector::PersonBoxes(const runtime::Context& ctx, const img::RGB& pic, float min_score) {
  std::vector<img::Rect> boxes;
  for (const Object& o : Detect(ctx, pic)) {
    if (o.cls == Class::kPerson && o.score >= min_score) boxes.push_back(o.box);
  }
  return boxes;
}

std::array<runtime::Stats, 4> Detector::Stats() const {
  return {pre_.Snapshot(), session_->GetStats(), batcher_->GroupStats(), post_.Snapshot()};
}

}  // namespace tavrel::vision::detect
