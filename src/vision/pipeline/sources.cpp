#include "vision/pipeline/sources.h"

#include "vision/detect/detector.h"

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

}  // namespace

std::shared_ptr<const img::RGB> SharePicture(const std::shared_ptr<FrameSource>& pool, img::RGB&& pic) {
  std::weak_ptr<FrameSource> weak = pool;
  return std::shared_ptr<img::RGB>(new img::RGB(std::move(pic)), [weak](img::RGB* p) {
    std::unique_ptr<img::RGB> own(p);
    if (auto dec = weak.lock()) dec->Recycle(std::move(*own));
  });
}

std::shared_ptr<FrameSource> NewFFmpegSource(decode::Config cfg) {
  return std::make_shared<FFmpegSource>(decode::Decoder::New(std::move(cfg)));
}

std::shared_ptr<Detector> WrapDetector(detect::Detector& d) { return std::make_shared<ModelDetector>(d); }

std::shared_ptr<FaceAnalyzer> WrapAnalyzer(face::Analyzer& a) { return std::make_shared<ModelAnalyzer>(a); }

}  // namespace tavrel::vision::pipeline
