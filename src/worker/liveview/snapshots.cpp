// Still pictures from live video: a camera's latest keyframe, decoded by
// ffmpeg into a JPEG or handed out raw, on the connected stream when there
// is one.
#include <fmt/format.h>

#include "base/cancel.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/stream.h"
#include "store/cameras.h"
#include "worker/cameras/camera_access.h"
#include "worker/liveview/live_view.h"
#include "worker/media/ffmpeg_runner.h"
#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

constexpr std::chrono::seconds kKeyframeWait{10};
constexpr int kMinWidth = 160, kMaxWidth = 3840;
const char* const kNoPicture = "no picture from the camera";

bool OnlyKey(const httpserver::QueryValues& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k != key) return false;
  }
  return true;
}

// The next keyframe the stream's hub hands out, its cached one first; the
// subscription ends before returning, so the stream keeps no consumer of
// ours and idles again on its own. Throws what Subscribe throws.
std::optional<live::Frame> NextKeyframe(live::Stream& stream, std::stop_token stop) {
  // Filled under the frame hub's lock: only offered, never waited for.
  auto frames = std::make_shared<base::BoundedQueue<live::Frame>>(1);
  auto sub = stream.Subscribe(
      [frames](const live::Frame& f) {
        if (f.keyframe && f.data) frames->TryPush(f);
      },
      true);
  auto frame = frames->PopUntil(stop, std::chrono::steady_clock::now() + kKeyframeWait);
  sub.unsubscribe();
  return frame;
}

std::string FrameTime(int64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

}  // namespace

LiveView::Picture LiveView::KeyframeJPEG(std::stop_token stop, const std::string& camera_id, int width) {
  std::shared_ptr<live::Stream> stream = cameras_.RunningStream(camera_id);
  if (!stream) {
    try {
      stream = cameras_.Source(camera_id, "hd");
    } catch (const std::exception&) {
      return {{}, 0, 503, "camera_offline"};
    }
  }
  std::optional<live::Frame> frame;
  try {
    frame = NextKeyframe(*stream, stop);
  } catch (const std::exception&) {
  }
  if (!frame) return {{}, 0, 503, "camera_offline"};

  std::vector<std::string> args = {"-f", frame->codec == "H264" ? "h264" : "hevc", "-i", "pipe:0", "-frames:v", "1"};
  if (width > 0) args.insert(args.end(), {"-vf", "scale=" + std::to_string(width) + ":-2"});
  args.insert(args.end(), {"-f", "image2", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"});
  const base::Bytes input(frame->data->begin(), frame->data->end());
  Picture picture;
  try {
    picture.jpeg = FFmpegRunner::Shared().Run(stop, &input, args);
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrFFmpegMissing)) return {{}, 0, 501, "ffmpeg_missing"};
    if (IsSentinel(e, kErrFFmpegBusy)) return {{}, 0, 503, "busy"};
    log::Warn("ffmpeg failed", {{"kind", KindOf(e)}});
    return {{}, 0, 500, "internal"};
  }
  picture.captured_ms = frame->received_ms != 0 ? frame->received_ms : clock_.NowMs();
  return picture;
}

bool LiveView::ViewableCamera(httpserver::ResponseWriter& w, const std::string& camera_id) {
  auto [normal, valid] = camid::Normalize(camera_id);
  bool ok = valid && normal == camera_id;
  if (ok) {
    try {
      ok = store::GetCamera(store_, camera_id).enabled;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) httpserver::WriteError(w, 404, "not_found", "no such camera");
  return ok;
}

void LiveView::HandleCameraSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto query = StrictQuery(r.query);
  if (!OnlyKey(query, "w")) return httpserver::WriteError(w, 422, "invalid_request", "only w");
  const auto width = IntParam(query, "w", 0, kMinWidth, kMaxWidth);
  if (!width) return httpserver::WriteError(w, 422, "invalid_request", "w is 160 to 3840");
  const std::string did = r.PathValue("did");
  // A share viewer's camera was checked against its grant before this ran.
  if (!ViewableCamera(w, did)) return;
  Picture p = KeyframeJPEG(r.stop, did, *width);
  if (p.status != 0) return httpserver::WriteError(w, p.status, p.code, kNoPicture);
  w.Header().Set("X-Captured-At", std::to_string(p.captured_ms));
  w.Header().Set("X-Frame-Time", FrameTime(p.captured_ms));
  WriteJPEG(w, p.jpeg);
}

void LiveView::HandleCameraKeyframe(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto query = StrictQuery(r.query);
  if (!OnlyKey(query, "quality")) return httpserver::WriteError(w, 422, "invalid_request", "only quality");
  std::string quality;
  for (const auto& [k, v] : query) {
    if (quality.empty()) quality = v;  // the first value
  }
  if (quality.empty()) quality = "sd";
  if (quality != "sd" && quality != "hd") {
    return httpserver::WriteError(w, 422, "invalid_request", "quality is sd or hd");
  }
  const std::string did = r.PathValue("did");
  if (!ViewableCamera(w, did)) return;
  std::optional<live::Frame> frame;
  try {
    auto stream = cameras_.Source(did, quality);
    frame = stream->LastKeyframe();
    if (!frame || !frame->data) frame = NextKeyframe(*stream, r.stop);
  } catch (const std::exception&) {
    frame.reset();
  }
  if (!frame || !frame->data || frame->data->empty()) {
    return httpserver::WriteError(w, 503, "camera_offline", kNoPicture);
  }
  const int64_t captured = frame->received_ms != 0 ? frame->received_ms : clock_.NowMs();
  w.Header().Set("Content-Type", "video/" + frame->codec);
  w.Header().Set("X-Codec", frame->codec);
  w.Header().Set("X-Quality", quality);
  w.Header().Set("X-Captured-At", std::to_string(captured));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(frame->data->size()));
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(frame->data->data()), frame->data->size()));
}

}  // namespace tavrel::worker
