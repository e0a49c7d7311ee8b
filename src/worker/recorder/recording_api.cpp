#include "worker/recorder/recording_api.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/query.h"
#include "httpserver/reply.h"
#include "recording/errors.h"
#include "recording/manager.h"
#include "recording/plan.h"
#include "recording/prune.h"
#include "store/cameras.h"
#include "worker/recorder/recording_query.h"
#include "worker/remote/reply_sink.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {
namespace {

// 31 days: the longest timeline window.
constexpr int64_t kMaxTimelineMs = 2'678'400'000;

bool Normal(const std::string& did) {
  auto [normal, valid] = camid::Normalize(did);
  return valid && normal == did;
}

// Whether the camera has a recorded segment of any quality.
bool Recorded(store::Store& s, const std::string& did) {
  try {
    return !store::OldestSegments(s, did, 1).empty();
  } catch (const std::exception&) {
    return false;
  }
}

void Refuse(httpserver::ResponseWriter& w, const QueryRefusal& q) {
  httpserver::WriteError(w, 422, q.code, q.message);
}

}  // namespace

void RecordingApi::BindRoutes(RouteBindings& b, const std::shared_ptr<RecordingApi>& self) {
  // The handlers hold the service: the routes outlive any one owner.
  using Fn = void (RecordingApi::*)(httpserver::ResponseWriter&, httpserver::Request&);
  struct Route {
    std::string_view method, path;
    Fn fn;
  };
  const Route routes[] = {
      {"GET", "/v1/worker", &RecordingApi::HandleWorker},
      {"GET", "/v1/storage", &RecordingApi::HandleStorage},
      {"PUT", "/v1/storage", &RecordingApi::HandleStoragePut},
      {"PUT", "/v1/cameras/{did}/recording", &RecordingApi::HandleCameraRecording},
      {"GET", "/v1/recordings/{did}/timeline", &RecordingApi::HandleTimeline},
      {"GET", "/v1/recordings/{did}/days", &RecordingApi::HandleDays},
      {"GET", "/v1/recordings/{did}/export", &RecordingApi::HandleExport},
      {"DELETE", "/v1/recordings", &RecordingApi::HandleRecordingsDelete},
      {"GET", "/v1/events/{id}/clip", &RecordingApi::HandleEventClip},
      {"GET", "/v1/events/{id}/timeline", &RecordingApi::HandleEventTimeline},
      {"GET", "/v1/events/{id}/thumbnails", &RecordingApi::HandleEventThumbnails},
      {"GET", "/v1/events/{id}/frame", &RecordingApi::HandleEventFrame},
  };
  for (const auto& route : routes) {
    b.Bind(route.method, route.path, [self, fn = route.fn](httpserver::ResponseWriter& w, httpserver::Request& r) {
      ((*self).*fn)(w, r);
    });
  }
}

std::shared_ptr<recording::Manager> RecordingApi::NeedRecorder(httpserver::ResponseWriter& w) {
  std::shared_ptr<recording::Manager> m = d_.recorder ? d_.recorder() : nullptr;
  if (!m) httpserver::WriteError(w, 503, "recording_unavailable", "recording is off on this mini PC");
  return m;
}

std::shared_ptr<recording::Manager> RecordingApi::RecordedCamera(httpserver::ResponseWriter& w,
                                                                 const httpserver::Request& r, const std::string& did) {
  // A removed camera stays browsable while it has recordings.
  if (!CameraRow(did) && !(Normal(did) && Recorded(*d_.store, did))) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return nullptr;
  }
  if (!MayViewPlayback(w, r, did)) return nullptr;
  return NeedRecorder(w);
}

bool RecordingApi::CameraRow(const std::string& did) {
  if (!Normal(did)) return false;
  try {
    store::GetCamera(*d_.store, did);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> RecordingApi::CameraDIDs() {
  std::vector<std::string> dids;
  try {
    for (const store::Camera& c : store::Cameras(*d_.store)) dids.push_back(c.did);
  } catch (const std::exception&) {
    dids.clear();
  }
  return dids;
}

void RecordingApi::HandleWorker(httpserver::ResponseWriter& w, httpserver::Request&) {
  httpserver::WriteOrderedJson(w, 200, d_.worker());
}

void RecordingApi::WriteStorage(httpserver::ResponseWriter& w, recording::Manager& m) {
  try {
    httpserver::WriteOrderedJson(w, 200, m.Storage(CameraDIDs()));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "storage", e);
  }
}

void RecordingApi::HandleStorage(httpserver::ResponseWriter& w, httpserver::Request&) {
  if (auto m = NeedRecorder(w)) WriteStorage(w, *m);
}

void RecordingApi::HandleStoragePut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::optional<int64_t> retention, event_retention, events_bytes, pinned;
  std::optional<json::Json> ring;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader body(v);
        retention = body.Optional<int64_t>("retention_days");
        event_retention = body.Optional<int64_t>("event_retention_days");
        ring = body.Raw("ring_bytes");
        events_bytes = body.Optional<int64_t>("events_bytes");
        pinned = body.Optional<int64_t>("pinned_bytes_limit");
        body.Finish();
      })) {
    return;
  }
  const bool automatic = ring && ring->is_string() && ring->get<std::string>() == "auto";
  // A count past int64 is no size of bytes this hub can hold.
  const bool bytes = ring && ring->is_number_integer() &&
                     !(ring->is_number_unsigned() && ring->get<uint64_t>() > uint64_t(INT64_MAX));
  if (ring && !automatic && !bytes) {
    return httpserver::WriteError(w, 422, "invalid_request", "ring_bytes is a number of bytes or \"auto\"");
  }
  auto m = NeedRecorder(w);
  if (!m) return;
  recording::Limits limits;
  try {
    limits = m->Limits();
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "storage", e);
  }
  if (retention) limits.retention_days = *retention;
  if (event_retention) limits.event_retention_days = *event_retention;
  if (bytes) limits.ring_bytes = ring->get<int64_t>();
  if (automatic) {
    if (limits.retention_days < 1 || limits.retention_days > 90) {
      return httpserver::WriteError(w, 422, "invalid_request", "retention_days 1-90");
    }
    try {
      const recording::AutoRing sized = m->AutoRingBytes(limits.retention_days);
      limits.ring_bytes = sized.ring_bytes;
      log::Info("ring sized for its days", {{"retention_days", limits.retention_days},
                                            {"ring_bytes", sized.ring_bytes},
                                            {"holds_days", sized.days},
                                            {"capped", sized.capped}});
    } catch (const std::exception& e) {
      if (IsSentinel(e, recording::kErrRateUnknown)) {
        return httpserver::WriteError(w, 409, "rate_unknown",
                                      "no camera in continuous mode has recorded long enough to size the ring");
      }
      return httpserver::InternalError(w, "storage", e);
    }
  }
  if (events_bytes) limits.events_bytes = *events_bytes;
  if (pinned) limits.pinned_bytes_limit = *pinned;
  try {
    m->SetLimits(limits);
  } catch (const std::exception& e) {
    if (IsSentinel(e, recording::kErrLimitsOutOfRange)) {
      return httpserver::WriteError(w, 422, "invalid_request",
                                    "retention_days 1-90, event_retention_days 1-365, byte limits at least 1 GiB");
    }
    return httpserver::InternalError(w, "storage", e);
  }
  WriteStorage(w, *m);
}

void RecordingApi::HandleCameraRecording(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::optional<std::string> mode, quality;
  std::optional<bool> audio;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader body(v);
        mode = body.Optional<std::string>("mode");
        quality = body.Optional<std::string>("continuous_quality");
        audio = body.Optional<bool>("audio");
        body.Finish();
      })) {
    return;
  }
  const std::string did = r.PathValue("did");
  if (!CameraRow(did)) return httpserver::WriteError(w, 404, "not_found", "no such camera");
  store::RecordingSettings s;
  try {
    s = store::GetRecordingSettings(*d_.store, did);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "recording", e);
  }
  s.did = did;
  if (mode) s.mode = *mode;
  if (quality) s.continuous_quality = *quality;
  if (audio) s.audio = *audio;
  const bool mode_ok = s.mode == "events" || s.mode == "continuous" || s.mode == "off";
  const bool quality_ok = s.continuous_quality == "hd" || s.continuous_quality == "sd" ||
                          s.continuous_quality == "sd+hd_events";
  if (!mode_ok || !quality_ok) {
    return httpserver::WriteError(w, 422, "invalid_request",
                                  "mode is events, continuous or off; continuous_quality is hd, sd or sd+hd_events");
  }
  try {
    store::PutRecordingSettings(*d_.store, s);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "recording", e);
  }
  if (d_.settings_changed) d_.settings_changed(did);
  httpserver::WriteOrderedJson(
      w, 200,
      json::OrderedJson{{"did", did}, {"mode", s.mode}, {"continuous_quality", s.continuous_quality}, {"audio", s.audio}});
}

void RecordingApi::HandleTimeline(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r)) return;
  const MsRange q = ReadMsRange(r.query);
  if (!q.ok()) return Refuse(w, q);
  if (q.to - q.from > kMaxTimelineMs) {
    return httpserver::WriteError(w, 422, "invalid_request", "at most 31 days per request");
  }
  const std::string did = r.PathValue("did");
  auto m = RecordedCamera(w, r, did);
  if (!m) return;
  try {
    httpserver::WriteOrderedJson(w, 200, m->Timeline(did, q.from, q.to));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "timeline", e);
  }
}

void RecordingApi::HandleDays(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!PlaybackAllowed(w, r)) return;
  const MonthQuery q = ReadMonth(r.query);
  if (!q.ok()) return Refuse(w, q);
  const std::string did = r.PathValue("did");
  auto m = RecordedCamera(w, r, did);
  if (!m) return;
  json::OrderedJson days;
  try {
    days = m->Days(did, q.year, q.month);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "days", e);
  }
  httpserver::WriteOrderedJson(
      w, 200, json::OrderedJson{{"month", q.text}, {"timezone", d_.zone_name}, {"days", std::move(days)}});
}

void RecordingApi::HandleExport(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!PlaybackAllowed(w, r)) return;
  const MsRange q = ReadMsRange(r.query);
  if (!q.ok()) return Refuse(w, q);
  const std::string did = r.PathValue("did");
  auto m = RecordedCamera(w, r, did);
  if (!m) return;
  std::unique_ptr<recording::Export> exp;
  try {
    exp = m->PrepareExport(did, q.from, q.to);
  } catch (const std::exception& e) {
    if (IsSentinel(e, recording::kErrExportTooLong)) {
      return httpserver::WriteError(w, 422, "range_too_long", "an export is at most 10 minutes");
    }
    if (IsSentinel(e, recording::kErrNoVideo)) {
      return httpserver::WriteError(w, 404, "no_video", "nothing is recorded in that time");
    }
    return httpserver::InternalError(w, "export", e);
  }
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Content-Disposition", "attachment; filename=\"export.mp4\"; filename*=UTF-8''" +
                                            httpserver::PercentEncode(exp->Name()));
  w.WriteHeader(200);
  ReplySink sink(w, r.stop);
  try {
    exp->WriteTo(sink);
    sink.Finish();
  } catch (const std::exception& e) {
    // The status went out: a failure can only cut the reply short.
    log::Warn("export cut short", {{"did", did}, {"kind", KindOf(e)}});
    w.Abort();
  }
  // The export's reader counts go with it, also when the client went.
}

void RecordingApi::HandleRecordingsDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const RingQuery q = ReadRingQuery(r.query);
  if (!q.ok()) return Refuse(w, q);
  recording::RingDeletion done;
  try {
    if (auto m = d_.recorder ? d_.recorder() : nullptr) {
      done = m->DeleteRing(q.did, q.from_ms, q.to_ms);
    } else {
      done = recording::DeleteRing(*d_.store, d_.data_dir, q.did, q.from_ms, q.to_ms);
    }
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "recordings", e);
  }
  if (d_.journal) {
    d_.journal("recordings.delete", {q.did.empty() ? std::string("all") : q.did, std::to_string(q.from_ms),
                                     std::to_string(q.to_ms), std::to_string(done.deleted_segments)});
  }
  log::Info("loop recordings deleted",
            {{"did", q.did}, {"segments", done.deleted_segments}, {"kept", done.kept_segments}});
  httpserver::WriteOrderedJson(w, 200,
                               json::OrderedJson{{"deleted_segments", done.deleted_segments},
                                                 {"deleted_bytes", done.deleted_bytes},
                                                 {"kept_segments", done.kept_segments}});
}

}  // namespace tavrel::worker
