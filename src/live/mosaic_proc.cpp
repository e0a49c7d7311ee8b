#include "live/mosaic_proc.h"

namespace tavrel::live {
namespace {

class H264ProcHandle : public MosaicProc {
 public:
  explicit H264ProcHandle(std::unique_ptr<H264Proc> p) : p_(std::move(p)) {}
  const MosaicEncSettings& settings() const override { return p_->settings(); }
  int pid() const override { return p_->pid(); }
  bool Write(const Nv12& picture) override { return p_->Write(picture); }
  void Kill() override { p_->Kill(); }

 private:
  std::unique_ptr<H264Proc> p_;
};

}  // namespace

std::shared_ptr<MosaicProc> StartH264Proc(const std::string& ffmpeg, const MosaicEncSettings& settings,
                                          H264Proc::OnUnit on_unit, H264Proc::OnExit on_exit) {
  return std::make_shared<H264ProcHandle>(H264Proc::Start(ffmpeg, settings, std::move(on_unit), std::move(on_exit)));
}

}  // namespace tavrel::live
