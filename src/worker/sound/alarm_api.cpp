// GET/PUT alarm listening per camera, on the API listener and the admin
// socket.
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/events.h"
#include "worker/hub/routes.h"
#include "worker/sound/alarm_watch.h"
#include "worker/sound/audio.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr std::string_view kWhere = "alarm listening";

// The newest stored smoke or CO event of the camera; smoke wins a tie.
std::optional<AlarmLast> LastStored(store::Store& st, const std::string& did) {
  std::optional<AlarmLast> best;
  for (const char* kind : {"smoke_alarm", "co_alarm"}) {
    auto rows = store::ListEvents(st, store::EventFilter{.kind = kind, .did = did, .limit = 1});
    if (rows.empty()) continue;
    if (!best || rows[0].start_ms > best->at_ms) best = AlarmLast{rows[0].id, rows[0].kind, rows[0].start_ms};
  }
  return best;
}

}  // namespace

// The camera for a handler, or a 404 answered (also for a share viewer's
// camera outside its grant).
std::optional<store::Camera> Sound::AlarmCamera(ResponseWriter& w, Request& r) {
  const std::string did = r.PathValue("did");
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr ||
      std::find(viewer->cameras.begin(), viewer->cameras.end(), did) != viewer->cameras.end()) {
    try {
      return store::GetCamera(store_, did);
    } catch (const std::exception&) {
    }
  }
  httpserver::WriteError(w, 404, "not_found", "no such camera");
  return std::nullopt;
}

json::Json Sound::AlarmJson(const std::string& did, const std::map<std::string, AlarmSetting>& settings) {
  auto it = settings.find(did);
  const bool enabled = it != settings.end() && it->second.enabled;
  const bool notify = it == settings.end() || it->second.notify;
  json::Json j = {{"did", did}, {"enabled", enabled}, {"notify", notify}, {"state", "off"},
                  {"codec", nullptr}, {"sample_rate", nullptr}, {"last_alarm", nullptr}};
  if (enabled) {
    j["state"] = "starting";
    if (auto l = alarms_->ListenerOf(did)) {
      const alarmsound::ListenerStatus s = l->Status();
      j["state"] = alarmsound::ListenStateName(s.state);
      if (!s.codec.empty()) j["codec"] = s.codec;
      if (s.rate > 0) j["sample_rate"] = s.rate;
    }
  }
  std::optional<AlarmLast> last = alarms_->LastOf(did);
  if (!last) last = LastStored(store_, did);
  if (last) j["last_alarm"] = {{"event_id", last->event_id}, {"kind", last->kind}, {"at_ms", last->at_ms}};
  return j;
}

void Sound::HandleAlarmList(ResponseWriter& w, Request&) {
  json::Json items = json::Json::array();
  try {
    const auto settings = alarms_->Settings();
    for (const auto& cam : store::Cameras(store_)) items.push_back(AlarmJson(cam.did, settings));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"items", items}});
}

void Sound::HandleAlarmGet(ResponseWriter& w, Request& r) {
  auto cam = AlarmCamera(w, r);
  if (!cam) return;
  json::Json j;
  try {
    j = AlarmJson(cam->did, alarms_->Settings());
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
    return;
  }
  httpserver::WriteJson(w, 200, j);
}

void Sound::HandleAlarmPut(ResponseWriter& w, Request& r) {
  std::optional<bool> enabled, notify;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        enabled = reader.Optional<bool>("enabled");
        notify = reader.Optional<bool>("notify");
        reader.Finish();
      })) {
    return;
  }
  if (!enabled && !notify) {
    httpserver::WriteError(w, 422, "invalid_request", "enabled or notify is required");
    return;
  }
  auto cam = AlarmCamera(w, r);
  if (!cam) return;
  json::Json j;
  try {
    const auto before = alarms_->Settings();
    auto it = before.find(cam->did);
    const bool now_enabled = enabled.value_or(it != before.end() && it->second.enabled);
    const bool now_notify = notify.value_or(it == before.end() || it->second.notify);
    alarms_->SetSetting(cam->did, now_enabled, now_notify);
    log::Info("alarm listening changed", {{"did", cam->did}, {"enabled", now_enabled}, {"notify", now_notify}});
    alarms_->Kick();
    j = AlarmJson(cam->did, alarms_->Settings());
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
    return;
  }
  httpserver::WriteJson(w, 200, j);
}

}  // namespace tavrel::worker
