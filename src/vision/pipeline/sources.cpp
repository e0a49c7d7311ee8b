#include "vision/pipeline/sources.h"

#include "vision/detect/detector.h"
#include "vision/pose/estimator.h"

namespace tavrel::vision::pipeline {
namespace {

class FFmpegSource : public FrameSource {
 public:
  explicit FFmpegSource(std::unique_ptr<decode::Decoder> d) : d_(std::move(d)) {}
  void Start(std::stop_token ctx) override { d_->Start(std::move(ctx)); }
  void Close() override { d_->Close(); }
  void Push(decode::Packet p) override { d_->Push(std::move(p)); }
  decode::Frame NextOr(std::stop_token ctx, std::stop_token interrupt) override {
    return d_->NextOr(std::move(ctx), std::move(interrupt));
  }
  // The decoder's pool takes buffers under its own lock and never waits.
  void Recycle(img::RGB&& pic) override {
    decode::Frame f;
    f.image = std::move(pic);
    d_->Recycle(std::move(f));
  }
  void Recycle(img::NV12&& pic) override {
    decode::Frame f;
    f.yuv = std::move(pic);
    d_->Recycle(std::move(f));
  }
  void DiscardPending() override { d_->DiscardPending(); }
  void SetMode(decode::Mode mode, double fps) override { d_->SetMode(mode, fps); }
  std::pair<std::string, uint64_t> SPSInfo() const override { return d_->SPSInfo(); }
  decode::Stats GetStats() const override { return d_->GetStats(); }

 private:
  std::unique_ptr<decode::Decoder> d_;
};

class ModelDetector : public Detector {
 public:
  explicit ModelDetector(detect::Detector& d) : d_(d) {}
  std::vector<detect::Object> Detect(const runtime::Context& ctx, const img::RGB& pic) override {
    return d_.Detect(ctx, pic);
  }
  std::array<runtime::Stats, 4> Stats() const override { return d_.Stats(); }

 private:
  detect::Detector& d_;
};

class ModelAnalyzer : public FaceAnalyzer {
 public:
  explicit ModelAnalyzer(face::Analyzer& a) : a_(a) {}
  face::Thresholds thresholds() const override { return a_.thresholds(); }
  std::vector<face::Face> AnalyzeSelect(const img::RGB& pic, const face::Analyzer::Select& select) override {
    return a_.AnalyzeSelect(pic, select);
  }

 private:
  face::Analyzer& a_;
};

class ModelPose : public PoseEstimator {
 public:
  explicit ModelPose(pose::Estimator& e) : e_(e) {}
  pose::Keypoints Estimate(const base::Deadline& deadline, const img::RGB& pic, const img::Rect& box) override {
    return e_.Estimate(deadline, pic, box);
  }

 private:
  pose::Estimator& e_;
};

template <typename Picture>
std::shared_ptr<const Picture> Share(const std::shared_ptr<FrameSource>& pool, Picture&& pic) {
  std::weak_ptr<FrameSource> weak = pool;
  return std::shared_ptr<Picture>(new Picture(std::move(pic)), [weak](Picture* p) {
    std::unique_ptr<Picture> own(p);
    if (auto dec = weak.lock()) dec->Recycle(std::move(*own));
  });
}

}  // namespace

std::shared_ptr<const img::RGB> SharePicture(const std::shared_ptr<FrameSource>& pool, img::RGB&& pic) {
  return Share(pool, std::move(pic));
}

std::shared_ptr<const img::NV12> SharePicture(const std::shared_ptr<FrameSource>& pool, img::NV12&& pic) {
  return Share(pool, std::move(pic));
}

std::shared_ptr<FrameSource> NewFFmpegSource(decode::Config cfg) {
  return std::make_shared<FFmpegSource>(decode::Decoder::New(std::move(cfg)));
}

std::shared_ptr<Detector> WrapDetector(detect::Detector& d) { return std::make_shared<ModelDetector>(d); }

std::shared_ptr<FaceAnalyzer> WrapAnalyzer(face::Analyzer& a) { return std::make_shared<ModelAnalyzer>(a); }

std::shared_ptr<PoseEstimator> WrapPose(pose::Estimator& e) { return std::make_shared<ModelPose>(e); }

}  // namespace tavrel::vision::pipeline
