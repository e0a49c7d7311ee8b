#include "worker/guided/guided_control.h"

#include <algorithm>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "worker/guided/guided_session.h"
#include "worker/hub/routes.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kNoSession = "no such guided session";

void NoSession(httpserver::ResponseWriter& w) { httpserver::WriteError(w, 404, "not_found", kNoSession); }

// The status event exactly as published.
void WriteStatus(httpserver::ResponseWriter& w, const std::string& last) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(last);
  w.Write("\n");
}

}  // namespace

// Trust and finish skip the face-profile check for a viewer's session, so
// the viewer's grant is named in their line.
void LogGuidedCall(std::string_view message, const GuidedSession& s, const httpserver::Request& r,
                   std::vector<log::Attr> extra) {
  std::vector<log::Attr> attrs = {{"session_id", s.id}};
  if (const std::string grant = ViewerKey(r); !grant.empty()) attrs.emplace_back("grant_id", grant);
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  log::Write(log::Level::kInfo, message, attrs);
}

bool GuidedIdOK(std::string_view id) { return base::IsId(id, "gse_"); }

uint64_t ReadGuidedTarget(const json::Json& body) {
  json::ObjectReader in(body);
  const uint64_t track = in.Optional<uint64_t>("track_id").value_or(0);
  in.Finish();
  return track;
}

void Guided::BindControlRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/guided/{gsid}/events", this, &Guided::HandleGuidedEvents);
  b.Bind("POST", "/v1/guided/{gsid}/trust", this, &Guided::HandleGuidedTrust);
  b.Bind("POST", "/v1/guided/{gsid}/target", this, &Guided::HandleGuidedTarget);
  b.Bind("POST", "/v1/guided/{gsid}/finish", this, &Guided::HandleGuidedFinish);
  b.Bind("DELETE", "/v1/guided/{gsid}", this, &Guided::HandleGuidedCancel);
}

std::shared_ptr<GuidedSession> Guided::GuidedOf(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const std::string gsid = r.PathValue("gsid");
  std::shared_ptr<GuidedSession> s = GuidedIdOK(gsid) ? state().Running() : nullptr;
  if (!s || s->id != gsid) {
    NoSession(w);
    return nullptr;
  }
  if (OwnerOrAdmin(r)) return s;
  // A viewer reaches only the session it started, and only while its share
  // still holds the camera; every other caller reaches none.
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr || !viewer->view || s->viewer.empty() || s->viewer != viewer->view->Current().id ||
      std::find(viewer->cameras.begin(), viewer->cameras.end(), s->did) == viewer->cameras.end()) {
    NoSession(w);
    return nullptr;
  }
  return s;
}

std::shared_ptr<GuidedSession> GuidedOfEmptyBody(Guided& g, httpserver::ResponseWriter& w,
                                                 const httpserver::Request& r) {
  if (!httpserver::Decode(
          w, r, [](const json::Json& v) { json::ObjectReader(v).Finish(); }, true))
    return nullptr;
  return g.GuidedOf(w, r);
}

void Guided::HandleGuidedTrust(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto s = GuidedOfEmptyBody(*this, w, r);
  if (!s) return;
  std::string last;
  {
    std::lock_guard lock(s->mu);
    if (s->ended) return NoSession(w);
    const int64_t now = o_.clock->NowMs();
    s->m.Trust();
    s->active = now;
    PublishLocked(*s, now, s->m.Tick(now));
    last = s->last;
  }
  LogGuidedCall("guided profile check overridden", *s, r, {});
  WriteStatus(w, last);
}

void Guided::HandleGuidedTarget(httpserver::ResponseWriter& w, httpserver::Request& r) {
  uint64_t track = 0;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { track = ReadGuidedTarget(v); })) return;
  if (track == 0) return httpserver::WriteError(w, 422, "invalid_request", "track_id is required");
  const auto s = GuidedOf(w, r);
  if (!s) return;
  guided::TargetChange change;
  std::string last;
  {
    std::lock_guard lock(s->mu);
    if (s->ended) return NoSession(w);
    change = s->m.SetTarget(track, s->last_seen);
    if (!change.ok) return httpserver::WriteError(w, 422, "not_in_view", "this person is not in view any more");
    const int64_t now = o_.clock->NowMs();
    s->active = now;
    PublishLocked(*s, now, s->m.Status(s->last_seen));
    last = s->last;
  }
  log::Info("guided target chosen", {{"session_id", s->id}, {"track", track}, {"restarted", change.restarted}});
  json::OrderedJson reply = {{"restarted", change.restarted}, {"status", json::OrderedJson::parse(last)}};
  httpserver::WriteOrderedJson(w, 200, reply);
}

void Guided::HandleGuidedCancel(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto s = GuidedOf(w, r);
  if (!s) return;
  End(*s, "canceled");
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
