// Live-view sessions of viewers on the API listener: create, read,
// retarget, ICE restart and close, over the worker's live table.
#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "cloud/remote_sessions.h"
#include "httpserver/reply.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_session.h"
#include "live/slot_state.h"
#include "worker/cameras/camera_access.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"
#include "worker/liveview/live_view.h"

namespace tavrel::worker {
namespace {

constexpr size_t kMaxLiveSessions = 4;
constexpr size_t kMaxTracks = 16;
constexpr size_t kMaxMid = 16;
// The engine's bound on one retarget.
constexpr size_t kMaxSlotTargets = 32;

const char* const kNoSession = "no such live session";

struct TrackBody {
  std::string mid, did, quality, audio_mid;
};

struct CreateBody {
  std::string sdp;
  std::vector<TrackBody> tracks;
};

CreateBody ReadCreate(const json::Json& body) {
  json::ObjectReader r(body);
  CreateBody c;
  c.sdp = r.Optional<std::string>("sdp").value_or("");
  for (auto& item : r.Items("tracks")) {
    json::ObjectReader t(std::move(item));
    TrackBody tb;
    tb.mid = t.Optional<std::string>("mid").value_or("");
    tb.did = t.Optional<std::string>("did").value_or("");
    tb.quality = t.Optional<std::string>("quality").value_or("");
    tb.audio_mid = t.Optional<std::string>("audio_mid").value_or("");
    t.Finish();
    c.tracks.push_back(std::move(tb));
  }
  r.Finish();
  return c;
}

struct SlotTarget {
  std::string slot, did, quality;
};

std::vector<SlotTarget> ReadUpdate(const json::Json& body) {
  json::ObjectReader r(body);
  std::vector<SlotTarget> slots;
  for (auto& item : r.Items("slots")) {
    json::ObjectReader s(std::move(item));
    SlotTarget t;
    t.slot = s.Optional<std::string>("slot").value_or("");
    t.did = s.Optional<std::string>("did").value_or("");
    t.quality = s.Optional<std::string>("quality").value_or("");
    s.Finish();
    slots.push_back(std::move(t));
  }
  r.Finish();
  return slots;
}

bool KnownQuality(const std::string& q) { return q.empty() || q == "hd" || q == "sd"; }

std::string NewSessionId() {
  return "live_" + base::HexEncode(base::RandomBytes(12));
}

json::Json LiveBody(const std::string& id, const live::RtcSession& s, const std::string* sdp) {
  json::Json body = {{"id", id}, {"slots", SlotsJson(s)}};
  if (sdp != nullptr) body["sdp"] = *sdp;
  return body;
}

const GrantView* ViewOfRequest(const httpserver::Request& r) {
  const Caller* viewer = ViewerOf(r);
  return viewer == nullptr ? nullptr : viewer->view.get();
}

// The owner's sessions carry the owner mark; a viewer's, its grant view.
bool SameParty(const live::RtcSession& s, const GrantView* asker) {
  if (s.Owner()) return asker == nullptr;
  const auto* view = static_cast<const GrantView*>(s.Tag().get());
  return view != nullptr && SamePlaybackViewer(view, asker);
}

bool BadSessionRequest(const std::exception& e) { return IsSentinel(e, live::kErrBadRequest); }

}  // namespace

json::Json SlotsJson(const live::RtcSession& s) { return json::Parse(live::SlotStatesJson(s.Slots())); }

bool SamePlaybackViewer(const GrantView* a, const GrantView* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Current().account_id == b->Current().account_id;
}

void LiveView::HandleLiveCreate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  CreateBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) { body = ReadCreate(j); })) return;
  if (body.sdp.empty() || body.tracks.size() > kMaxTracks) {
    httpserver::WriteError(w, 422, "invalid_request", "sdp is required, with at most 16 tracks");
    return;
  }
  const std::string id = NewSessionId();
  const GrantView* asker = ViewOfRequest(r);

  live::SessionOptions options;
  options.source = [this](const std::string& did, const std::string& quality) { return cameras_.Source(did, quality); };
  options.owner = true;
  options.viewer = "owner";
  std::shared_ptr<const GrantView> view;
  if (asker != nullptr) {
    view = std::make_shared<const GrantView>(opts_.viewers, asker->Current(), id, clock_.NowMs());
    // The session's own view answers for every camera it points, so a
    // share revoked or narrowed meanwhile shows at the next pointing.
    options.source = opts_.shared_source(view);
    options.tag = std::const_pointer_cast<GrantView>(view);
    // Its "state" channels see only what the share gives.
    options.filter = view;
    options.owner = false;
    options.viewer = view->Current().account_id;
  }
  for (const auto& t : body.tracks) {
    auto did = camid::Canonical(t.did);
    if (t.mid.empty() || t.mid.size() > kMaxMid || t.audio_mid.size() > kMaxMid || !did || !KnownQuality(t.quality)) {
      httpserver::WriteError(w, 422, "invalid_request", "each track needs mid, did and a quality of hd or sd");
      return;
    }
    options.tracks.push_back({t.mid, *did, t.quality, t.audio_mid});
  }

  // The slot is taken before the engine works and given back when it
  // fails, so creates that run at once never pass the bound together.
  {
    std::lock_guard lock(mu_);
    if (live_.size() + live_reserved_ >= kMaxLiveSessions) {
      httpserver::WriteError(w, 409, "busy", "too many live sessions; close one first");
      return;
    }
    ++live_reserved_;
  }
  options.id = id;
  options.via = "local";
  std::shared_ptr<live::RtcSession> session;
  try {
    session = opts_.engine->OpenSession(body.sdp, std::move(options));
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      --live_reserved_;
    }
    if (BadSessionRequest(e)) {
      httpserver::WriteError(w, 422, "invalid_request", e.what());
    } else {
      httpserver::InternalError(w, "live", e);
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    --live_reserved_;
    live_[id] = session;
  }
  opts_.track(session, ViewerEntry{view ? "shared" : "owner", view ? view->Current().account_id : "owner",
                                   clock_.NowMs(), view});
  opts_.tasks->Start([this, id, weak = std::weak_ptr<live::RtcSession>(session)](std::stop_token stop) {
    auto s = weak.lock();
    if (!s || !s->Done().Wait(stop)) return;
    std::lock_guard lock(mu_);
    if (auto it = live_.find(id); it != live_.end() && it->second == s) live_.erase(it);
  });
  httpserver::WriteJson(w, 201, LiveBody(id, *session, &session->answer()));
}

std::shared_ptr<live::RtcSession> LiveView::LiveSessionOf(const httpserver::Request& r) {
  return LiveSession(r.PathValue("id"), ViewOfRequest(r));
}

std::shared_ptr<live::RtcSession> LiveView::LiveSession(const std::string& id, const GrantView* asker) {
  std::shared_ptr<live::RtcSession> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(id); it != live_.end()) s = it->second;
  }
  return s && SameParty(*s, asker) ? s : nullptr;
}

std::shared_ptr<live::RtcSession> LiveView::LiveOrRelaySession(const std::string& id, const GrantView* asker) {
  if (auto s = LiveSession(id, asker)) return s;
  auto* relay = opts_.relay_sessions();
  auto open = relay != nullptr ? relay->Session(id) : std::nullopt;
  return open && open->rtc && SameParty(*open->rtc, asker) ? open->rtc : nullptr;
}

void LiveView::HandleLiveGet(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto s = LiveSessionOf(r);
  if (!s) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  httpserver::WriteJson(w, 200, LiveBody(r.PathValue("id"), *s, nullptr));
}

void LiveView::HandleLiveUpdate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<SlotTarget> targets;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) { targets = ReadUpdate(j); })) return;
  auto s = LiveSessionOf(r);
  if (!s) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  for (auto& t : targets) {
    auto did = camid::Canonical(t.did);
    if (t.slot.empty() || !did || !KnownQuality(t.quality)) {
      return httpserver::WriteError(w, 422, "invalid_request", "each slot needs slot, did and a quality of hd or sd");
    }
    t.did = *did;
  }
  if (targets.empty() || targets.size() > kMaxSlotTargets) {
    return httpserver::WriteError(w, 422, "invalid_request", live::BadRequest("retarget 1 to 32 slots").what());
  }
  // Every slot is checked before any moves, so a refused list changes
  // nothing.
  const auto slots = s->Slots();
  if (!s->CloseReason().empty()) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  for (const auto& t : targets) {
    if (std::none_of(slots.begin(), slots.end(), [&](const auto& st) { return st.slot == t.slot; })) {
      return httpserver::WriteError(w, 422, "invalid_request",
                                    live::BadRequest("no slot \"" + t.slot + "\" in this session").what());
    }
  }
  for (const auto& t : targets) {
    if (!s->Point(t.slot, t.did, t.quality)) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  }
  httpserver::WriteJson(w, 200, LiveBody(r.PathValue("id"), *s, nullptr));
}

void LiveView::HandleLiveDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto s = LiveSessionOf(r);
  if (!s) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(r.PathValue("id")); it != live_.end() && it->second == s) live_.erase(it);
  }
  s->CloseFor("viewer_closed");
  w.WriteHeader(204);
}

void LiveView::HandleLiveRestart(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string sdp;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) {
        json::ObjectReader o(j);
        sdp = o.Optional<std::string>("sdp").value_or("");
        o.Finish();
      })) {
    return;
  }
  if (sdp.empty()) return httpserver::WriteError(w, 422, "invalid_request", "sdp is required");
  // A remote viewer's session lives in the relay host's table; its app
  // restarts ICE through this route too.
  auto s = LiveOrRelaySession(r.PathValue("id"), ViewOfRequest(r));
  if (!s) return httpserver::WriteError(w, 404, "not_found", kNoSession);
  std::string answer;
  try {
    answer = s->Restart(sdp);
  } catch (const std::exception& e) {
    if (BadSessionRequest(e)) return httpserver::WriteError(w, 422, "invalid_request", e.what());
    if (IsSentinel(e, live::kErrSessionClosed)) return httpserver::WriteError(w, 404, "not_found", kNoSession);
    return httpserver::InternalError(w, "live restart", e);
  }
  httpserver::WriteJson(w, 200, LiveBody(r.PathValue("id"), *s, &answer));
}

void LiveView::CloseLiveSessions(const std::string& reason) {
  std::map<std::string, std::shared_ptr<live::RtcSession>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(live_);
  }
  for (auto& [id, s] : closing) s->CloseFor(reason);
}

size_t LiveView::LiveSessionCount() {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::vector<std::shared_ptr<live::RtcSession>> LiveView::LiveSessions() {
  std::vector<std::shared_ptr<live::RtcSession>> out;
  std::lock_guard lock(mu_);
  out.reserve(live_.size());
  for (const auto& [id, s] : live_) out.push_back(s);
  return out;
}

bool LiveView::Holds(const std::shared_ptr<live::RtcSession>& session) {
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : live_) {
    if (s == session) return true;
  }
  return false;
}

}  // namespace tavrel::worker
