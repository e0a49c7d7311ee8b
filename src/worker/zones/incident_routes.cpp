#include "worker/zones/incident_routes.h"

#include <algorithm>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/names.h"
#include "checkin/days.h"
#include "httpserver/reply.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/media/picture_reply.h"
#include "worker/ruleset/incidents.h"
#include "worker/shares/grantview.h"
#include "worker/zones/incident_csv.h"
#include "worker/zones/incident_query.h"
#include "worker/zones/zone_access.h"
#include "worker/zones/zone_watcher.h"
#include "zones/restricted_zone.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

constexpr char kWhere[] = "zones";
constexpr char kNoSuchIncident[] = "no such incident";

const GrantView* ViewOf(const httpserver::Request& r) {
  const Caller* c = ViewerOf(r);
  return c != nullptr ? c->view.get() : nullptr;
}

// The requester's form of the reply object.
std::optional<zones::IncidentViewer> FormOf(const GrantView* view) {
  if (view == nullptr) return std::nullopt;
  return zones::IncidentViewer{.names = view->Has("names")};
}

// The cameras a shared viewer's grant covers at this request, sorted, as the
// gate worked them out; none for the owner.
std::vector<std::string> CamerasOf(const httpserver::Request& r) {
  const Caller* c = ViewerOf(r);
  return c != nullptr && c->view ? c->cameras : std::vector<std::string>{};
}

}  // namespace

bool AckNoteAllowed(std::string_view note) {
  return note.find('\0') == std::string_view::npos && base::ValidUtf8(note) &&
         base::CountCodePoints(note) <= kMaxAckNote;
}

bool IncidentVisible(const GrantView* view, const std::vector<std::string>& cameras, const zones::Incident& incident) {
  if (view == nullptr) return true;
  if (!view->Has("alerts")) return false;
  return std::any_of(incident.cameras.begin(), incident.cameras.end(),
                     [&](const std::string& did) { return std::binary_search(cameras.begin(), cameras.end(), did); });
}

IncidentRoutes::IncidentRoutes(IncidentRoutesOptions options) : o_(std::move(options)) {}

void IncidentRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/incidents", this, &IncidentRoutes::HandleIncidents);
  b.Bind("GET", "/v1/restricted-zones/{rzid}/incidents", this, &IncidentRoutes::HandleZoneIncidents);
  b.Bind("GET", "/v1/incidents/export.csv", this, &IncidentRoutes::HandleIncidentExport);
  b.Bind("GET", "/v1/incidents/{iid}", this, &IncidentRoutes::HandleIncident);
  b.Bind("POST", "/v1/incidents/{iid}/ack", this, &IncidentRoutes::HandleIncidentAck);
}

void IncidentRoutes::HandleIncidents(httpserver::ResponseWriter& w, httpserver::Request& r) { List(w, r, ""); }

void IncidentRoutes::HandleZoneIncidents(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto zone = o_.load_zone(w, r);
  if (zone) List(w, r, *zone);
}

void IncidentRoutes::List(httpserver::ResponseWriter& w, const httpserver::Request& r, const std::string& path_zone) {
  store::IncidentFilter f;
  if (const std::string why = CheckIncidentQuery(StrictQuery(r.query), {.path_zone = path_zone}, f); !why.empty()) {
    return WriteError(w, 422, "invalid_request", why);
  }
  const GrantView* view = ViewOf(r);
  const std::vector<std::string> cameras = CamerasOf(r);
  const auto form = FormOf(view);
  const size_t limit = static_cast<size_t>(f.limit);
  // The items are written straight into the reply, in the order of the
  // tree's keys ("items", then "next").
  std::string body;
  json::Writer out(body);
  out.BeginObject().Key("items").BeginArray();
  size_t items = 0;
  std::optional<zones::Incident> last;
  std::optional<std::string> next;
  // Passes of what is missing plus one: the one more row read tells
  // whether a further page exists, also behind rows this caller may not see.
  for (bool more = true; more;) {
    f.limit = static_cast<int64_t>(limit - items) + 1;
    std::vector<store::StoredIncident> rows;
    try {
      rows = store::Incidents(*o_.store, f);
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, kWhere, e);
    }
    more = rows.size() == static_cast<size_t>(f.limit);
    for (const auto& row : rows) {
      f.cursor_ms = row.start_ms;
      f.cursor_id = row.id;
      zones::Incident inc;
      try {
        inc = zones::DecodeIncident(row);
      } catch (const std::exception&) {
        continue;  // left out without an error
      }
      if (items == limit) {
        next = IncidentCursor(last->id, last->start_ms);
        more = false;
        break;
      }
      if (!IncidentVisible(view, cameras, inc)) continue;
      zones::WriteIncidentJSON(out, inc, form);
      ++items;
      last = std::move(inc);
    }
  }
  out.EndArray().Key("next");
  if (next) {
    out.String(*next);
  } else {
    out.Null();
  }
  out.EndObject();
  httpserver::WriteJsonText(w, 200, std::move(body));
}

std::optional<zones::Incident> IncidentRoutes::LoadIncident(httpserver::ResponseWriter& w,
                                                            const httpserver::Request& r) {
  const std::string id = r.PathValue("iid");
  if (!zones::ValidIncidentID(id)) {
    WriteError(w, 404, "not_found", kNoSuchIncident);
    return std::nullopt;
  }
  zones::Incident inc;
  try {
    inc = o_.watcher->Incident(id);
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) {
      WriteError(w, 404, "not_found", kNoSuchIncident);
    } else {
      httpserver::InternalError(w, kWhere, e);
    }
    return std::nullopt;
  }
  const GrantView* view = ViewOf(r);
  if (!IncidentVisible(view, CamerasOf(r), inc)) {
    WriteError(w, 404, "not_found", kNoSuchIncident);
    return std::nullopt;
  }
  return inc;
}

void IncidentRoutes::HandleIncident(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto inc = LoadIncident(w, r);
  if (inc) httpserver::WriteJson(w, 200, zones::IncidentJSON(*inc, FormOf(ViewOf(r))));
}

void IncidentRoutes::HandleIncidentAck(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string note;
  if (!httpserver::Decode(
          w, r,
          [&](const json::Json& v) {
            json::ObjectReader o(v);
            note = o.Optional<std::string>("note").value_or("");
            o.Finish();
          },
          true)) {
    return;
  }
  // Before the look-up, so a refused note tells nothing about the id.
  if (!AckNoteAllowed(note)) return WriteError(w, 422, "invalid_request", "note must be at most 500 characters");
  const auto inc = LoadIncident(w, r);
  if (!inc) return;
  const Caller* caller = r.Value<Caller>();
  const zones::Actor by = caller != nullptr ? ActorOf(*o_.store, *caller) : zones::Actor{{"role", "owner"}};
  zones::Incident acked;
  try {
    acked = o_.watcher->AckIncident(inc->id, by, note);
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrAckedAlready)) {
      return WriteError(w, 409, "already_acknowledged", "the incident was acknowledged already");
    }
    return httpserver::InternalError(w, kWhere, e);
  }
  log::Info("incident acknowledged", {{"incident_id", acked.id}, {"zone_id", acked.zone_id}});
  httpserver::WriteJson(w, 200, zones::IncidentJSON(acked, FormOf(ViewOf(r))));
}

void IncidentRoutes::HandleIncidentExport(httpserver::ResponseWriter& w, httpserver::Request& r) {
  store::IncidentFilter f;
  const IncidentScope scope{.as_export = true, .now_ms = o_.clock->NowMs()};
  if (const std::string why = CheckIncidentQuery(StrictQuery(r.query), scope, f); !why.empty()) {
    return WriteError(w, 422, "invalid_request", why);
  }
  const int64_t from_ms = f.from_ms, to_ms = f.to_ms;
  IncidentCsv csv(o_.zone);
  // Read in batches so that only one batch of stored records is held beside
  // the file; one row past the cap shows the range holds more.
  int64_t read = 0;
  for (bool more = true; more;) {
    f.limit = std::min(o_.export_batch, kMaxExportIncidents + 1 - read);
    std::vector<store::StoredIncident> rows;
    try {
      rows = store::Incidents(*o_.store, f);
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, kWhere, e);
    }
    read += static_cast<int64_t>(rows.size());
    if (read > kMaxExportIncidents) {
      // A file cut at the cap would look whole.
      return WriteError(w, 422, "invalid_request", "more than 100000 incidents in the range; export a shorter range");
    }
    more = rows.size() == static_cast<size_t>(f.limit);
    for (const auto& row : rows) {
      f.cursor_ms = row.start_ms;
      f.cursor_id = row.id;
      try {
        csv.Add(zones::DecodeIncident(row));
      } catch (const std::exception&) {
        // A record that does not decode is left out.
      }
    }
  }
  const std::string name =
      "incidents-" + checkin::Day(from_ms, o_.zone) + "-" + checkin::Day(to_ms - 1, o_.zone) + ".csv";
  w.Header().Set("Content-Type", "text/csv; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.WriteHeader(200);
  w.SetLength(csv.Size());
  // Block by block, each freed once sent.
  for (std::string& block : csv.TakeBlocks()) {
    w.Write(block);
    std::string().swap(block);
    if (!w.Flush()) return;
  }
}

}  // namespace tavrel::worker
