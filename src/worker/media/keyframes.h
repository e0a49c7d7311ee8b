// The keyframe keeper of a capability probe: keeps the newest live keyframe
// of a camera stream and turns it into a 64 by 36 grey thumbnail through
// ffmpeg when the probe asks, so the motor test can compare pictures.
//
// Put runs on the stream's frame delivery under the frame hub's lock: it
// takes only the keeper's short lock and offers one wake-up without
// waiting. Thumb runs on the probe's task and never holds the lock while
// ffmpeg runs. Lives for one probe request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "live/frame.h"
#include "provider/thumb.h"

namespace tavrel::worker {

inline constexpr int kThumbWidth = 64;
inline constexpr int kThumbHeight = 36;

// Decodes one keyframe ("h264" or "hevc") into gray pixels; throws.
using ThumbDecoder = std::function<base::Bytes(std::stop_token, const std::string& format, const base::Bytes& data)>;

// Through the hub's ffmpeg runner (ffmpeg_runner.h), whose errors it throws.
base::Bytes FFmpegThumb(std::stop_token stop, const std::string& format, const base::Bytes& data);

class Keyframes {
 public:
  explicit Keyframes(base::Clock& clock, ThumbDecoder decode = FFmpegThumb,
                     std::chrono::milliseconds wait = std::chrono::seconds(20))
      : clock_(clock), decode_(std::move(decode)), wait_(wait) {}

  // A frame consumer for Stream::Subscribe without replay.
  void Put(const live::Frame& frame);
  // The thumbnail of the first keyframe received strictly after since_ms.
  // Throws the stop, "no keyframe from the camera within 20 s", the
  // decoder's error or "ffmpeg gave a picture of another size".
  provider::Thumb Thumb(std::stop_token stop, int64_t since_ms);

 private:
  base::Clock& clock_;
  const ThumbDecoder decode_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  live::Frame latest_;  // guarded by mu_; its data is shared, not copied
  bool woken_ = false;  // guarded by mu_: the one pending wake-up
};

}  // namespace tavrel::worker
