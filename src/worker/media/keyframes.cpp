#include "worker/media/keyframes.h"

#include "worker/media/ffmpeg_runner.h"

namespace tavrel::worker {

base::Bytes FFmpegThumb(std::stop_token stop, const std::string& format, const base::Bytes& data) {
  const std::string filter = "scale=" + std::to_string(kThumbWidth) + ":" + std::to_string(kThumbHeight) + ",format=gray";
  return FFmpegRunner::Shared().Run(stop, &data, {"-f", format, "-i", "pipe:0", "-frames:v", "1", "-vf", filter, "-f",
                                                  "rawvideo", "-pix_fmt", "gray", "pipe:1"});
}

void Keyframes::Put(const live::Frame& frame) {
  if (!frame.keyframe || frame.replayed) return;
  {
    std::lock_guard lock(mu_);
    latest_ = frame;
    if (latest_.received_ms == 0) latest_.received_ms = clock_.NowMs();
    woken_ = true;
  }
  cv_.notify_one();
}

provider::Thumb Keyframes::Thumb(std::stop_token stop, int64_t since_ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (latest_.data && latest_.received_ms > since_ms) {
      live::Frame f = latest_;
      lock.unlock();
      const std::string format = f.codec == "H264" ? "h264" : "hevc";
      base::Bytes pix = decode_(stop, format, base::Bytes(f.data->begin(), f.data->end()));
      if (pix.size() != size_t(kThumbWidth * kThumbHeight)) throw Error("ffmpeg gave a picture of another size");
      return provider::Thumb{kThumbWidth, kThumbHeight, std::move(pix), f.received_ms};
    }
    woken_ = false;
    if (!cv_.wait_until(lock, stop, deadline, [&] { return woken_; })) {
      if (stop.stop_requested()) throw Error("worker: probe cancelled");
      throw Error("no keyframe from the camera within 20 s");
    }
  }
}

}  // namespace tavrel::worker
