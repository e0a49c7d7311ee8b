#include "worker/people/enrol_routes.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/hub/routes.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

// One job event as the stream sends it: the final job as the data of "done".
httpserver::StreamEvent StreamEventOf(const gallery::Event& e) {
  const json::Json data = e.type == "done" && e.job ? json::Json(*e.job) : json::Json(e);
  return {e.type, data.dump()};
}

}  // namespace

void EnrolRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/people/{pid}/enrollments", this, &EnrolRoutes::HandleEnroll);
  b.Bind("GET", "/v1/enrollments/{jid}", this, &EnrolRoutes::HandleJob);
  b.Bind("DELETE", "/v1/enrollments/{jid}", this, &EnrolRoutes::HandleJobCancel);
  b.Bind("GET", "/v1/enrollments/{jid}/events", this, &EnrolRoutes::HandleJobEvents);
  b.Bind("POST", "/v1/people/reembed", this, &EnrolRoutes::HandleReembed);
}

std::shared_ptr<gallery::Store> EnrolRoutes::Gallery(httpserver::ResponseWriter& w) {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) {
    WriteError(w, 503, "analysis_unavailable", "recognition models are not loaded on this mini PC",
               {{"reason", o_.vision_why ? o_.vision_why() : ""}});
  }
  return g;
}

void EnrolRoutes::Fail(httpserver::ResponseWriter& w, std::string_view area, std::string_view noun,
                       const std::exception& e) {
  GalleryError(w, area, noun, e, o_.vision_why ? o_.vision_why() : "");
}

void EnrolRoutes::HandleEnroll(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<std::string> ids;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& v) {
            json::ObjectReader body(v);
            for (json::Json& id : body.Items("sample_ids")) {
              if (!id.is_string()) throw json::DecodeError("json: sample_ids must hold strings");
              ids.push_back(id.get<std::string>());
            }
            body.Finish();
          },
          true)) {
    return;
  }
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (ids.size() > kMaxJobSamples) return WriteError(w, 422, "invalid_request", "at most 200 samples per job");
  for (const std::string& id : ids) {
    if (!ValidGalleryID("smp", id)) return WriteError(w, 404, "not_found", "no such sample");
  }
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Job job;
  try {
    job = g->StartEnrollment(*pid, ids);
  } catch (const std::exception& e) {
    return Fail(w, "enrollments", "person or sample", e);
  }
  log::Info("enrollment started", {{"person_id", *pid}, {"job_id", job.id}, {"samples", job.total}});
  httpserver::WriteJson(w, 202, job);
}

void EnrolRoutes::HandleJob(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto jid = JobID(w, r);
  if (!jid) return;
  const auto g = Gallery(w);
  if (!g) return;
  try {
    httpserver::WriteJson(w, 200, g->GetJob(*jid));
  } catch (const std::exception& e) {
    Fail(w, "enrollments", "job", e);
  }
}

void EnrolRoutes::HandleJobCancel(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto jid = JobID(w, r);
  if (!jid) return;
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Job job;
  try {
    job = g->CancelJob(*jid);
  } catch (const std::exception& e) {
    return Fail(w, "enrollments", "job", e);
  }
  log::Info("job cancel asked", {{"job_id", job.id}, {"state", job.state}});
  httpserver::WriteJson(w, 200, job);
}

void EnrolRoutes::HandleJobEvents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto jid = JobID(w, r);
  if (!jid) return;
  const auto g = Gallery(w);
  if (!g) return;
  try {
    (void)g->GetJob(*jid);
  } catch (const std::exception& e) {
    return Fail(w, "enrollments", "job", e);
  }
  httpserver::StreamLimit::Place place = streams_.TryOpen();
  if (!place) return WriteError(w, 503, "busy", "too many event streams are open; try again later");
  // The subscription goes whichever way the stream ends: its pending
  // events wait for this reader alone.
  gallery::Subscription sub = g->Subscribe(*jid);
  httpserver::EventStream stream(w, r, o_.clock ? *o_.clock : base::SystemClock());
  stream.Run([&sub](httpserver::StreamEvent& out, std::stop_token wake) {
    gallery::Event e;
    switch (sub.Next(e, std::chrono::hours(24), wake)) {
      case gallery::Subscription::Recv::kEnd: return httpserver::StreamWait::kEnd;
      case gallery::Subscription::Recv::kTimeout: return httpserver::StreamWait::kWoken;
      case gallery::Subscription::Recv::kEvent: break;
    }
    out = StreamEventOf(e);
    return httpserver::StreamWait::kEvent;
  });
  sub.Stop();
}

void EnrolRoutes::HandleReembed(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Empty, or the empty object.
  if (!httpserver::Decode(
          w, r, [](const json::Json& v) { json::ObjectReader(v).Finish(); }, true))
    return;
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Job job;
  try {
    job = g->StartReembed();
  } catch (const gallery::JobRunningError& e) {
    return WriteError(w, 409, "job_running", "a re-embedding job is already queued or running",
                      {{"job_id", e.job_id()}});
  } catch (const std::exception& e) {
    return Fail(w, "reembed", "job", e);
  }
  if (o_.reembed_queued) o_.reembed_queued();
  log::Info("re-embedding started", {{"job_id", job.id}, {"samples", job.total}});
  httpserver::WriteJson(w, 202, job);
}

}  // namespace tavrel::worker
