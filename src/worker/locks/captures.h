// Live captures for lock setup: the group of pictures grabbed from a
// camera's running stream, the frame near live picked out of it by ffmpeg
// as a JPEG, and the store of kept captures (at most 16, each for 600 s on
// the worker's clock, found only through its own camera).
//
// Threads: GopGrab::Add runs on the stream's delivery path and only copies
// the frame under the grab's own lock; everything else runs on the request's
// task. The store's lock is held for one put or get.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "analysis/reference.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "live/frame.h"
#include "worker/locks/lock_pictures.h"
#include "worker/media/keyframe_picture.h"

namespace tavrel::worker {

class CameraAccess;
class FFmpegRunner;

// One kept live picture: the lock capture (id, JPEG, time, scaled picture)
// with its camera, full size, detections and end. Shared read-only once
// stored.
struct KeptCapture {
  LockCapture pic{};
  std::string did{};
  int64_t width = 0, height = 0;
  analysis::RefDetections det{};
  int64_t expires_ms = 0;
};

inline constexpr std::chrono::milliseconds kCaptureLife{600'000};

class CaptureStore {
 public:
  static constexpr size_t kMaxCaptures = 16;

  // Drops the expired ones and, while 16 or more remain, the one that
  // expires first; then keeps c.
  void Put(std::shared_ptr<const KeptCapture> c, int64_t now_ms);
  // The capture of that id when it is the camera's and now_ms is not after
  // its end; null otherwise. Removes nothing.
  std::shared_ptr<const KeptCapture> Get(const std::string& did, const std::string& id, int64_t now_ms) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const KeptCapture>> m_;  // by id; guarded by mu_
};

// The grab of one group of pictures from a stream: the replayed cached
// group and the first frame received at or after start. A group always
// begins at a keyframe; one that outgrows 600 frames or kMaxBytes is
// dropped and collection starts again at the next keyframe.
class GopGrab {
 public:
  static constexpr size_t kMaxFrames = 600;
  // The stream's own cache holds 8 MiB; a camera's full group can be more.
  static constexpr size_t kMaxBytes = 32 << 20;

  explicit GopGrab(int64_t start_ms) : start_ms_(start_ms) {}

  // The frame handler given to the stream: never waits.
  void Add(const live::Frame& f);
  // Waits for the grab to complete, at most `limit` on the clock, or until
  // stop.
  void Wait(std::stop_token stop, base::Clock& clock, std::chrono::milliseconds limit);
  // The frames when the grab completed with at least one; else none, and
  // later frames are ignored.
  std::optional<std::vector<live::Frame>> Result();

 private:
  const int64_t start_ms_;
  std::mutex mu_;
  std::vector<live::Frame> frames_;  // guarded by mu_
  size_t bytes_ = 0;                 // guarded by mu_
  bool closed_ = false;              // guarded by mu_
  bool complete_ = false;            // guarded by mu_
  std::stop_source done_;            // raised once, when complete
};

// The frame n - 3 of the grabbed frames (0 for n <= 3) as a JPEG by ffmpeg,
// with its receive time; when that fails (but for a missing ffmpeg) and the
// keyframe came at most 2 s before start_ms, the keyframe alone. 501
// ffmpeg_missing, or 503 camera_offline after logging "live picture not
// decoded".
KeyframePicture GrabbedJPEG(std::stop_token stop, FFmpegRunner& ffmpeg, const std::vector<live::Frame>& frames,
                            int64_t start_ms);

// liveFrameJPEG: the camera's running stream (else its HD stream), a grab
// with replay waited for at most 8 s, then GrabbedJPEG. 503 camera_offline
// without a stream or frames.
KeyframePicture LiveFrameJPEG(std::stop_token stop, CameraAccess& cameras, base::Clock& clock, FFmpegRunner& ffmpeg,
                              const std::string& did);

// The capture's JSON view.
json::OrderedJson CaptureJson(const KeptCapture& c);

}  // namespace tavrel::worker
