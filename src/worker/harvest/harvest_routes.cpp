#include "worker/harvest/harvest_routes.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "store/track_labels.h"
#include "store/training.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"
#include "worker/media/picture_reply.h"
#include "worker/people/body_crop.h"

namespace tavrel::worker {
namespace {

const char* const kBadTrack = "track_id is a track of the event";
const char* const kBadWidth = "w is 32 to 1280";

bool Hex16(std::string_view s, std::string_view prefix) {
  if (s.size() != prefix.size() + 16 || !s.starts_with(prefix)) return false;
  return std::all_of(s.begin() + long(prefix.size()), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The track asked for: "" when none; none for anything but one "track_id"
// of a row id alone.
std::optional<std::string> TrackParam(const httpserver::Request& r) {
  if (r.query.empty()) return std::string();
  const httpserver::QueryValues q = StrictQuery(r.query);
  if (q.size() != 1 || q[0].first != "track_id" || !Hex16(q[0].second, "evt_")) return std::nullopt;
  return q[0].second;
}

std::optional<int> ThumbWidth(const httpserver::Request& r) {
  if (r.query.empty()) return 0;
  const httpserver::QueryValues q = StrictQuery(r.query);
  if (q.size() != 1 || q[0].first != "w") return std::nullopt;
  return IntParam(q, "w", 0, kMinThumbWidth, kMaxThumbWidth);
}

std::vector<std::string> UsedFrames(store::Store& s, const PersonTrack& t) {
  if (!t.tag) return {};
  try {
    auto label = store::GetTrackLabel(s, t.track_id);
    return label.frame_ids.value_or(std::vector<std::string>{});
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void HarvestRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/events/{id}/people/frames", this, &HarvestRoutes::HandleFrames);
  b.Bind("GET", "/v1/events/{id}/people/frames/{fid}/thumb", this, &HarvestRoutes::HandleFrameThumb);
}

void HarvestRoutes::HandleFrames(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto only = TrackParam(r);
  if (!only) return httpserver::WriteError(w, 422, "invalid_request", kBadTrack);
  const auto event = DisplayedEvent(w, r, *c_.store);
  if (!event) return;
  EventPeopleList list;
  try {
    list = EventPeople(c_, *event);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "frames", e);
  }
  if (!only->empty() &&
      std::none_of(list.people.begin(), list.people.end(), [&](const PersonTrack& t) { return t.track_id == *only; }))
    return httpserver::WriteError(w, 404, "not_found", "no such track");
  const auto job = harvester_->StartHarvest(list.people, *event);
  // The harvest goes on when the request ends first; nothing is written.
  if (!job->Wait(r.stop)) return;
  const HarvestView& view = job->view();

  json::Json tracks = json::Json::array();
  for (const auto& t : list.people) {
    if (!only->empty() && t.track_id != *only) continue;
    const auto used = UsedFrames(*c_.store, t);
    json::Json frames = json::Json::array();
    if (auto it = view.tracks.find(t.track_id); it != view.tracks.end()) {
      for (const auto& f : it->second) {
        frames.push_back({{"frame_id", f.id},
                          {"ts_ms", f.ts_ms},
                          {"width", f.m.w},
                          {"height", f.m.h},
                          {"thumb_url", "/v1/events/" + event->id + "/people/frames/" + f.id + "/thumb"},
                          {"facing", std::string(FacingGroup(f.m.facing))},
                          {"view", f.m.view},
                          {"has", f.m.has},
                          {"quality", f.m.quality},
                          {"suggested", f.m.suggested},
                          {"reason", f.m.reason},
                          {"used", std::find(used.begin(), used.end(), f.id) != used.end()}});
      }
    }
    tracks.push_back({{"track_id", t.track_id}, {"frames", std::move(frames)}});
  }
  httpserver::WriteJson(w, 200, {{"event_id", event->id}, {"state", view.state}, {"tracks", std::move(tracks)}});
}

void HarvestRoutes::HandleFrameThumb(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::optional<int> width = ThumbWidth(r);
  if (!width) return httpserver::WriteError(w, 422, "invalid_request", kBadWidth);
  const auto event = DisplayedEvent(w, r, *c_.store);
  if (!event) return;
  const std::string fid = r.PathValue("fid");
  if (!Hex16(fid, "frm_")) return httpserver::WriteError(w, 404, "not_found", "no such frame");
  store::EventFrame frame;
  try {
    frame = store::GetEventFrame(*c_.store, event->id, fid);
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return httpserver::WriteError(w, 404, "not_found", "no such frame");
    return httpserver::InternalError(w, "frames", e);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "frames", e);
  }
  base::Bytes out = std::move(frame.jpeg);
  if (*width > 0) {
    auto pic = img::FromImage(std::span<const uint8_t>(out.data(), out.size()), kMaxBodyPicturePixels);
    if (pic && *width < pic->w()) {
      if (auto small = img::EncodeJpeg(ScaleTo(*pic, *width), kFrameThumbQuality)) out = std::move(*small);
    }
  }
  w.Header().Set("Cache-Control", kThumbCache);
  WriteJPEG(w, out);
}

}  // namespace tavrel::worker
