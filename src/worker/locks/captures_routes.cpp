// Live captures for lock setup: taking one, answering its picture, and
// finding a kept one for the locks API.
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "locks/errors.h"
#include "worker/locks/lock_service.h"
#include "worker/media/ffmpeg_runner.h"
#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

constexpr char kNoPictureNow[] = "the camera sent no picture now";
// A picture older than this is no live view of the scene to draw on.
constexpr int64_t kMaxAgeMs = 3'000;

}  // namespace

KeyframePicture LockService::CaptureFrame(std::stop_token stop, const std::string& did) {
  if (opts_.capture_frame) {
    try {
      auto [jpeg, at_ms] = opts_.capture_frame(stop, did);
      return {std::move(jpeg), at_ms, 0, ""};
    } catch (const std::exception&) {
      return {{}, 0, 503, "camera_offline"};
    }
  }
  if (opts_.cameras == nullptr) return {{}, 0, 503, "camera_offline"};
  FFmpegRunner& ffmpeg = opts_.ffmpeg != nullptr ? *opts_.ffmpeg : FFmpegRunner::Shared();
  return LiveFrameJPEG(stop, *opts_.cameras, clock_, ffmpeg, did);
}

analysis::RefDetections LockService::DetectPicture(std::stop_token stop, const std::string& did, const img::RGB& pic,
                                                   int64_t at_ms) {
  if (opts_.capture_detections) return opts_.capture_detections(stop, did, pic, at_ms);
  if (auto analysis = Analysis()) return analysis->DetectPicture(stop, did, pic, at_ms);
  return {};
}

std::variant<std::shared_ptr<const KeptCapture>, KeyframePicture> LockService::Capture(std::stop_token stop,
                                                                                       const std::string& did) {
  KeyframePicture p = CaptureFrame(stop, did);
  if (p.status != 0) return p;
  const int64_t age = clock_.NowMs() - p.captured_ms;
  if (age > kMaxAgeMs) {
    log::Warn("live picture too old", {{"did", did}, {"age_ms", age}});
    return KeyframePicture{{}, 0, 503, "camera_offline"};
  }
  auto c = std::make_shared<KeptCapture>();
  std::pair<int64_t, int64_t> full;
  auto ref = pictures_.DecodeScaled(p.jpeg, &full);
  if (!ref) {
    log::Warn("live picture not readable", {{"kind", "img.decode"}});
    return KeyframePicture{{}, 0, 500, "internal"};
  }
  c->pic = {base::NewId("cap_"), std::move(p.jpeg), p.captured_ms, std::make_shared<const img::RGB>(std::move(*ref))};
  c->did = did;
  c->width = full.first;
  c->height = full.second;
  const int64_t now = clock_.NowMs();
  c->expires_ms = now + kCaptureLife.count();
  try {
    c->det = DetectPicture(stop, did, *c->pic.ref, c->pic.at_ms);
  } catch (const std::exception& e) {
    log::Warn("detector failed on the live picture", {{"did", did}, {"kind", KindOf(e)}});
    c->det = {};
  }
  captures_.Put(c, now);
  return c;
}

std::shared_ptr<const KeptCapture> LockService::CaptureOf(const std::string& did,
                                                          const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto c = captures_.Get(did, *id, clock_.NowMs());
  if (!c) throw locks::LockError(409, "unknown_capture", "that picture is no longer kept: take another");
  return c;
}

std::optional<std::string> LockService::OwnerCamera(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (!Owner(w, r)) return std::nullopt;
  if (!httpserver::Decode(
          w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) {
    return std::nullopt;
  }
  return LockCamera(w, r);
}

void LockService::HandleCapture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto did = OwnerCamera(w, r);
  if (!did) return;
  auto taken = Capture(r.stop, *did);
  if (auto* failed = std::get_if<KeyframePicture>(&taken)) {
    const char* message = failed->code == "ffmpeg_missing" ? "this needs ffmpeg on the mini PC" : kNoPictureNow;
    return httpserver::WriteError(w, failed->status, failed->code, message);
  }
  httpserver::WriteOrderedJson(w, 200, CaptureJson(*std::get<std::shared_ptr<const KeptCapture>>(taken)));
}

void LockService::HandleCapturePicture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  auto did = LockCamera(w, r);
  if (!did) return;
  const std::string cid = r.PathValue("cid");
  auto c = base::IsId(cid, "cap_") ? captures_.Get(*did, cid, clock_.NowMs()) : nullptr;
  if (!c) return httpserver::WriteError(w, 404, "not_found", "no such capture");
  w.Header().Set("X-Captured-At", std::to_string(c->pic.at_ms));
  WriteJPEG(w, c->pic.jpeg);
}

}  // namespace tavrel::worker
