#include "vision/pipeline/look_describer.h"

namespace tavrel::vision::pipeline {
namespace {

class Forwarding : public LookDescriber {
 public:
  explicit Forwarding(std::function<look::Describer()> make) : make_(std::move(make)) {}

  look::Look Describe(const img::RGB& pic, int64_t at_ns, const img::Rect& box) const override {
    return make_().Describe(pic, at_ns, box);
  }
  std::vector<xcam::KP> Keypoints(const img::RGB& pic, const img::Rect& box) const override {
    try {
      return make_().Keypoints(pic, box);
    } catch (const Error&) {
      return {};  // no pose model, or the estimator failed: no pose frame
    }
  }

 private:
  const std::function<look::Describer()> make_;
};

}  // namespace

std::shared_ptr<const LookDescriber> DescribeWith(std::function<look::Describer()> make) {
  return std::make_shared<Forwarding>(std::move(make));
}

}  // namespace tavrel::vision::pipeline
