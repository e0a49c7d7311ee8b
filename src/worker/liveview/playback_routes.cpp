// The playback routes: create, read, steer and end a playback session.
#include <optional>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "recording/errors.h"
#include "store/cameras.h"
#include "store/store.h"
#include "worker/hub/routes.h"
#include "worker/liveview/playback_session.h"
#include "worker/liveview/playback_sessions.h"

namespace tavrel::worker {

struct Playbacks::Body {
  std::string did;
  std::optional<int64_t> start_ms, speed;
  std::optional<bool> paused;
  std::string prefer, sdp, mid;
};

namespace {

const char* const kNoSession = "no such playback session";
const char* const kBadSpeed = "speed is 1, 2, 4 or 8";

bool KnownSpeed(const std::optional<int64_t>& speed) {
  return !speed || (*speed >= 1 && *speed <= 8 && recording::ValidSpeed(static_cast<int>(*speed)));
}

json::Json PlaybackBody(const std::string& id, const recording::Player& p, const live::RtcSession* sess,
                        bool with_sdp) {
  const auto st = p.Status();
  json::Json body = {{"id", id},          {"did", p.DID()},      {"position_ms", st.position_ms},
                     {"speed", st.speed}, {"paused", st.paused}, {"state", st.state},
                     {"source", st.source}, {"channel", "playback:" + id}};
  if (sess != nullptr) {
    body["slots"] = SlotsJson(*sess);
    if (with_sdp) body["sdp"] = sess->answer();
  }
  return body;
}

std::shared_ptr<const GrantView> ViewOf(const httpserver::Request& r) {
  const Caller* viewer = ViewerOf(r);
  return viewer == nullptr ? nullptr : viewer->view;
}

}  // namespace

void Playbacks::HandleCreate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Who may call comes before what the request asks.
  if (!PlaybackAllowed(w, r)) return;
  Body body;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) {
        json::ObjectReader o(j);
        body.did = o.Optional<std::string>("did").value_or("");
        body.start_ms = o.Optional<int64_t>("start_ms");
        body.speed = o.Optional<int64_t>("speed");
        body.prefer = o.Optional<std::string>("prefer").value_or("");
        body.sdp = o.Optional<std::string>("sdp").value_or("");
        body.mid = o.Optional<std::string>("mid").value_or("");
        o.Finish();
      })) {
    return;
  }
  const int64_t speed = body.speed.value_or(1);
  auto [did, valid] = camid::Normalize(body.did);
  if (!valid || !body.start_ms || *body.start_ms < 0) {
    return httpserver::WriteError(w, 422, "invalid_request", "did and start_ms are required");
  }
  if (!KnownSpeed(speed)) return httpserver::WriteError(w, 422, "invalid_request", kBadSpeed);
  if (body.prefer != "" && body.prefer != "clip" && body.prefer != "loop") {
    return httpserver::WriteError(w, 422, "invalid_request", "prefer is clip or loop");
  }
  if (!body.mid.empty() && (body.sdp.empty() || body.mid.size() > kMaxMid)) {
    return httpserver::WriteError(w, 422, "invalid_request", "mid names a video m-line of sdp");
  }
  std::shared_ptr<recording::Manager> rec = opt_.recorder ? opt_.recorder() : nullptr;
  if (!rec) return httpserver::WriteError(w, 503, "recording_unavailable", "recording is off on this mini PC");
  try {
    if (!store::GetCamera(*opt_.store, did).enabled) return httpserver::WriteError(w, 404, "not_found", "no such camera");
  } catch (const std::exception& e) {
    if (IsSentinel(e, store::kErrNotFound)) return httpserver::WriteError(w, 404, "not_found", "no such camera");
    return httpserver::InternalError(w, "playback", e);
  }
  if (!MayViewPlayback(w, r, did)) return;

  auto s = std::make_shared<Session>();
  s->id = "pb_" + base::HexEncode(base::RandomBytes(12));
  s->view = ViewOf(r);
  s->rec = rec;
  // The place is taken before the player is built and given back on every
  // failure, so creations at the same time never pass the bounds together.
  if (!Reserve(s->Account())) {
    return httpserver::WriteError(w, 409, "busy", "too many playback sessions; close one first");
  }
  try {
    s->player = recording::Player::New(*rec, did, *body.start_ms, static_cast<int>(speed),
                                       body.prefer.empty() ? "loop" : body.prefer, *opt_.clock);
  } catch (const std::exception& e) {
    Release(s->Account());
    if (IsSentinel(e, recording::kErrNoVideo)) {
      return httpserver::WriteError(w, 404, "no_video", "nothing is recorded at or after start_ms");
    }
    return httpserver::InternalError(w, "playback", e);
  }
  if (!body.sdp.empty() && !OpenOwn(w, r, *s, body)) {
    Release(s->Account());
    return;
  }
  Add(s);
  httpserver::WriteJson(w, 201, PlaybackBody(s->id, *s->player, s->sess.get(), true));
}

bool Playbacks::OpenOwn(httpserver::ResponseWriter& w, const httpserver::Request& r, Session& s, const Body& body) {
  live::SessionOptions options;
  options.owner = !s.view && OwnerOrAdmin(r);
  options.tag = std::const_pointer_cast<GrantView>(s.view);
  options.id = s.id;
  options.via = "local";
  options.viewer = s.view ? s.Account() : "owner";
  std::weak_ptr<recording::Player> player = s.player;
  const std::string did = s.player->DID();
  options.source = [player, did](const std::string& asked, const std::string&) -> std::shared_ptr<live::Stream> {
    auto p = player.lock();
    if (!p || asked != did) throw live::StreamError("camera_not_found", "this connection plays one camera");
    return p->Stream();
  };
  if (!body.mid.empty()) options.tracks.push_back({body.mid, did, "", ""});
  try {
    s.sess = opt_.rtc->OpenSession(body.sdp, std::move(options));
  } catch (const std::exception& e) {
    s.player->Close();
    if (IsSentinel(e, live::kErrBadRequest)) {
      httpserver::WriteError(w, 422, "invalid_request", e.what());
    } else {
      httpserver::InternalError(w, "playback", e);
    }
    return false;
  }
  if (opt_.track_viewer) {
    opt_.track_viewer(s.sess, ViewerEntry{s.view ? "shared" : "owner", s.view ? s.Account() : "owner",
                                          opt_.clock->NowMs(), s.view});
  }
  return true;
}

std::shared_ptr<Playbacks::Session> Playbacks::SessionOf(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(r.PathValue("id")); it != sessions_.end()) s = it->second;
  }
  if (!s || !SamePlaybackViewer(s->view.get(), ViewOf(r).get())) {
    httpserver::WriteError(w, 404, "not_found", kNoSession);
    return nullptr;
  }
  return s;
}

void Playbacks::HandleGet(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto s = SessionOf(w, r);
  if (s) httpserver::WriteJson(w, 200, PlaybackBody(s->id, *s->player, s->sess.get(), false));
}

void Playbacks::HandleUpdate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Body body;
  if (!httpserver::Decode(w, r, [&](const json::Json& j) {
        json::ObjectReader o(j);
        body.start_ms = o.Optional<int64_t>("start_ms");
        body.speed = o.Optional<int64_t>("speed");
        body.paused = o.Optional<bool>("paused");
        o.Finish();
      })) {
    return;
  }
  auto s = SessionOf(w, r);
  if (!s) return;
  if (!KnownSpeed(body.speed)) return httpserver::WriteError(w, 422, "invalid_request", kBadSpeed);
  if (body.start_ms) {
    if (*body.start_ms < 0) return httpserver::WriteError(w, 422, "invalid_request", "start_ms is Unix milliseconds");
    try {
      s->player->SeekTo(*body.start_ms);
    } catch (const std::exception& e) {
      // Any other failure of the seek goes unreported.
      if (IsSentinel(e, recording::kErrNoVideo)) {
        return httpserver::WriteError(w, 404, "no_video", "nothing is recorded at that time");
      }
    }
  }
  if (body.speed) s->player->SetSpeed(static_cast<int>(*body.speed));
  if (body.paused) s->player->SetPaused(*body.paused);
  httpserver::WriteJson(w, 200, PlaybackBody(s->id, *s->player, s->sess.get(), false));
}

void Playbacks::HandleDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto s = SessionOf(w, r);
  if (!s) return;
  End(s);
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
