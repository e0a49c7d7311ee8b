// Enrolment and re-embedding jobs over the gallery: starting a person's
// enrolment, reading and cancelling a job, the job's event stream and the
// re-embedding of the whole gallery. The routes are the owner's.
//
// Threads: handlers run on the server's request tasks and hold no lock; an
// event stream holds its request's task and one gallery subscription until
// the job ends or the client goes, and at most kMaxJobStreams are open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "httpserver/event_stream.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class RouteBindings;

// Samples one enrolment may name.
inline constexpr size_t kMaxJobSamples = 200;
// Job event streams open at once: each holds a request task and a
// subscription whose events wait for it.
inline constexpr size_t kMaxJobStreams = 8;

struct EnrolRoutesOptions {
  // The gallery; null while recognition is not open.
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  // Why recognition is unavailable, for the replies that say so.
  std::function<std::string()> vision_why{};
  // The clock of the streams' keep-alives; the system clock when null.
  base::Clock* clock = nullptr;
  // Told when a re-embedding was queued: embeddings kept of the old
  // vectors are dropped.
  std::function<void()> reembed_queued{};
};

class EnrolRoutes {
 public:
  explicit EnrolRoutes(EnrolRoutesOptions options) : o_(std::move(options)) {}
  size_t OpenStreams() const { return streams_.open(); }

  void BindRoutes(RouteBindings& b);

  void HandleEnroll(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleJob(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleJobCancel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleJobEvents(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleReembed(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  std::shared_ptr<gallery::Store> Gallery(httpserver::ResponseWriter& w);
  void Fail(httpserver::ResponseWriter& w, std::string_view area, std::string_view noun, const std::exception& e);

  EnrolRoutesOptions o_;
  httpserver::StreamLimit streams_{kMaxJobStreams};
};

}  // namespace tavrel::worker
