#include "worker/locks/captures.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "live/stream.h"
#include "locks/references.h"
#include "worker/cameras/camera_access.h"
#include "worker/media/ffmpeg_runner.h"

namespace tavrel::worker {
namespace {

constexpr std::chrono::milliseconds kGrabWait{8'000};
// A keyframe this young is close enough to live to stand in for the
// selected frame when that one does not decode.
constexpr int64_t kKeyframeFallbackMs = 2'000;

KeyframePicture Offline() { return {{}, 0, 503, "camera_offline"}; }

}  // namespace

// The store.

void CaptureStore::Put(std::shared_ptr<const KeptCapture> c, int64_t now_ms) {
  std::lock_guard lock(mu_);
  std::erase_if(m_, [&](const auto& kv) { return kv.second->expires_ms < now_ms; });
  while (m_.size() >= kMaxCaptures) {
    auto first = std::min_element(
        m_.begin(), m_.end(), [](const auto& a, const auto& b) { return a.second->expires_ms < b.second->expires_ms; });
    m_.erase(first);
  }
  const std::string id = c->pic.id;
  m_[id] = std::move(c);
}

std::shared_ptr<const KeptCapture> CaptureStore::Get(const std::string& did, const std::string& id,
                                                     int64_t now_ms) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end() || it->second->did != did || now_ms > it->second->expires_ms) return nullptr;
  return it->second;
}

// The grab.

void GopGrab::Add(const live::Frame& f) {
  std::lock_guard lock(mu_);
  if (closed_ || f.size() == 0) return;
  if (f.keyframe) {
    frames_.clear();
    bytes_ = 0;
  } else if (frames_.empty()) {
    return;  // a group begins with a keyframe
  }
  if (frames_.size() >= kMaxFrames || bytes_ + f.size() > kMaxBytes) {
    frames_.clear();  // starts again at the next keyframe
    bytes_ = 0;
    return;
  }
  frames_.push_back(f);
  bytes_ += f.size();
  if (f.received_ms >= start_ms_) {
    closed_ = true;
    complete_ = true;
    done_.request_stop();
  }
}

void GopGrab::Wait(std::stop_token stop, base::Clock& clock, std::chrono::milliseconds limit) {
  std::stop_source wake;
  std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
  std::stop_callback on_done(done_.get_token(), [&wake] { wake.request_stop(); });
  clock.SleepFor(limit, wake.get_token());
}

std::optional<std::vector<live::Frame>> GopGrab::Result() {
  std::lock_guard lock(mu_);
  if (!complete_) {
    closed_ = true;
    return std::nullopt;
  }
  if (frames_.empty()) return std::nullopt;
  return std::move(frames_);
}

// The picture.

KeyframePicture GrabbedJPEG(std::stop_token stop, FFmpegRunner& ffmpeg, const std::vector<live::Frame>& frames,
                            int64_t start_ms) {
  if (frames.empty()) return Offline();
  base::Bytes input;
  size_t total = 0;
  for (const auto& f : frames) total += f.size();
  input.reserve(total);
  for (const auto& f : frames) input.insert(input.end(), f.data->begin(), f.data->end());
  const std::string format = frames.front().codec == "H264" ? "h264" : "hevc";
  const size_t d = frames.size() > 3 ? frames.size() - 3 : 0;
  const std::vector<std::string> tail = {"-frames:v", "1", "-f", "image2", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"};
  std::vector<std::string> args = {"-f", format, "-i", "pipe:0", "-vf", fmt::format("select=gte(n\\,{})", d)};
  args.insert(args.end(), tail.begin(), tail.end());
  try {
    return {ffmpeg.Run(stop, &input, args), frames[d].received_ms, 0, ""};
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrFFmpegMissing)) return {{}, 0, 501, "ffmpeg_missing"};
    if (start_ms - frames.front().received_ms > kKeyframeFallbackMs) {
      log::Warn("live picture not decoded", {{"kind", KindOf(e)}});
      return Offline();
    }
  }
  const auto& key = *frames.front().data;
  const base::Bytes keyframe(key.begin(), key.end());
  args = {"-f", format, "-i", "pipe:0"};
  args.insert(args.end(), tail.begin(), tail.end());
  try {
    return {ffmpeg.Run(stop, &keyframe, args), frames.front().received_ms, 0, ""};
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrFFmpegMissing)) return {{}, 0, 501, "ffmpeg_missing"};
    log::Warn("live picture not decoded", {{"kind", KindOf(e)}});
    return Offline();
  }
}

KeyframePicture LiveFrameJPEG(std::stop_token stop, CameraAccess& cameras, base::Clock& clock, FFmpegRunner& ffmpeg,
                              const std::string& did) {
  const int64_t start = clock.NowMs();
  std::shared_ptr<live::Stream> stream = cameras.RunningStream(did);
  if (!stream) {
    try {
      stream = cameras.Source(did, "hd");
    } catch (const std::exception&) {
      return Offline();
    }
  }
  auto grab = std::make_shared<GopGrab>(start);
  live::Subscription sub;
  try {
    sub = stream->Subscribe([grab](const live::Frame& f) { grab->Add(f); }, true);
  } catch (const std::exception&) {
    return Offline();
  }
  grab->Wait(stop, clock, kGrabWait);
  sub.unsubscribe();
  auto frames = grab->Result();
  if (!frames) return Offline();
  return GrabbedJPEG(stop, ffmpeg, *frames, start);
}

json::OrderedJson CaptureJson(const KeptCapture& c) {
  json::OrderedJson items(analysis::RefDetectionsJSON(c.det)["items"]);
  const bool night = c.pic.ref && locks::IsNightPicture(*c.pic.ref);
  return {{"capture_id", c.pic.id},
          {"did", c.did},
          {"taken_ms", c.pic.at_ms},
          {"width", c.width},
          {"height", c.height},
          {"lighting", night ? "night" : "day"},
          {"picture_url", "/v1/cameras/" + c.did + "/capture/" + c.pic.id},
          {"expires_ms", c.expires_ms},
          {"detections", {{"available", c.det.available}, {"items", std::move(items)}}}};
}

}  // namespace tavrel::worker
