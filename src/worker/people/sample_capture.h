// A face sample taken for a person from a camera's live picture: one
// keyframe at full size, checked as an upload is, stored as a pending
// sample with the source "camera" (the server's word; the body names none)
// and origin "user". No enrolment starts here.
//
// Who may call: the owner, and a share viewer whose grant holds "people"
// (the route table's gate) and the camera (answered 404 "no such camera"
// otherwise).
//
// Privacy: the picture and the person's name never reach a log line or an
// error text.
//
// Threads: the handler runs on a request task, holds no lock and waits up
// to 10 s for the keyframe (or until the client goes).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/media/keyframe_picture.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

struct SampleCaptureOptions {
  store::Store* store = nullptr;
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  // One JPEG of the camera's live stream at full size, or the status and
  // code of why there is none.
  std::function<KeyframePicture(std::stop_token, const std::string& did)> keyframe{};
};

class SampleCapture {
 public:
  explicit SampleCapture(SampleCaptureOptions options) : o_(std::move(options)) {}

  void BindRoutes(RouteBindings& b);

  void HandleSampleCapture(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  SampleCaptureOptions o_;
};

}  // namespace tavrel::worker
