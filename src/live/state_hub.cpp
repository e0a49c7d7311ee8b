#include "live/state_hub.h"

#include <chrono>

#include "base/json.h"
#include "live/errors.h"

namespace tavrel::live {

namespace {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Quoted(std::string_view text) { return json::Dump(json::Json(text)); }

std::string EventMessage(std::string_view op, std::string_view event) {
  std::string out = "{\"type\":\"event\"";
  if (!op.empty()) out += ",\"op\":" + Quoted(op);
  out += ",\"event\":";
  out += event;
  out += '}';
  return out;
}

}  // namespace

Hub::Hub(std::function<int64_t()> now_ms) : now_ms_(now_ms ? std::move(now_ms) : SystemNowMs) {}

void Hub::QueueLocked(std::string_view topic, const std::string& id, const std::string& message,
                      const std::string& admitted_did) {
  for (const auto& c : channels_) {
    const ViewFilter* filter = c->filter();
    if (filter && (admitted_did.empty() || !filter->Camera(admitted_did))) continue;
    c->Keyed(topic, id, message);
  }
}

namespace {

std::string CameraMessage(const std::string& did, bool online, const std::string& activity,
                          int64_t locks_armed, const std::optional<StreamStatus>& stream) {
  json::OrderedJson m;
  m["type"] = "camera";
  m["did"] = did;
  m["online"] = online;
  if (!activity.empty()) m["activity"] = activity;
  m["locks_armed"] = locks_armed;
  if (stream) {
    json::OrderedJson s;
    s["state"] = StreamStateName(stream->state);
    s["retries"] = stream->retries;
    s["since_ms"] = stream->since_ms;
    m["stream"] = std::move(s);
  }
  return json::Dump(m);
}

}  // namespace

void Hub::SetCameraLocked(const std::string& did, CameraState state) {
  std::string message = CameraMessage(did, state.online, state.activity, state.locks_armed, state.stream);
  cameras_[did] = std::move(state);
  QueueLocked("cameras", did, message, did);
}

void Hub::PublishCamera(const std::string& did, bool online) {
  std::lock_guard lock(mu_);
  auto it = cameras_.find(did);
  if (it != cameras_.end() && it->second.online == online) return;
  CameraState state = it != cameras_.end() ? it->second : CameraState{};
  state.online = online;
  SetCameraLocked(did, std::move(state));
}

void Hub::PublishActivity(const std::string& did, const std::string& activity, int64_t locks_armed) {
  std::lock_guard lock(mu_);
  auto it = cameras_.find(did);
  if (it != cameras_.end() && it->second.activity == activity && it->second.locks_armed == locks_armed) {
    return;
  }
  CameraState state = it != cameras_.end() ? it->second : CameraState{};
  state.activity = activity;
  state.locks_armed = locks_armed;
  SetCameraLocked(did, std::move(state));
}

void Hub::PublishStream(const std::string& did, const StreamStatus& status) {
  std::lock_guard lock(mu_);
  auto it = cameras_.find(did);
  if (it != cameras_.end() && it->second.stream) {
    const StreamStatus& old = *it->second.stream;
    // Viewers see only these three; a new error text alone is not news.
    if (old.state == status.state && old.retries == status.retries && old.since_ms == status.since_ms) return;
  }
  CameraState state = it != cameras_.end() ? it->second : CameraState{};
  state.stream = status;
  SetCameraLocked(did, std::move(state));
}

void Hub::PublishEventOp(const json::Json& event, std::string_view op) {
  std::string encoded = json::Dump(event);
  if (encoded.empty() || encoded.size() > kMaxEventBytes || encoded.front() != '{') {
    throw Error(kErrEventNotObject);
  }
  std::string message = EventMessage(op, encoded);
  std::lock_guard lock(mu_);
  for (const auto& c : channels_) {
    const ViewFilter* filter = c->filter();
    if (!filter) {
      c->Event(message);
    } else if (auto seen = filter->Event(encoded)) {
      c->Event(EventMessage(op, *seen));
    }
  }
}

void Hub::LocksEdited(const std::string& did) {
  int64_t now = now_ms_();
  std::lock_guard lock(mu_);
  int64_t& rev = lock_revs_[did];
  rev = rev >= now ? rev + 1 : now;
}

void Hub::PublishLocks(const std::string& did, const json::Json& locks) {
  std::lock_guard lock(mu_);
  json::OrderedJson m;
  m["type"] = "locks";
  m["did"] = did;
  auto rev = lock_revs_.find(did);
  if (rev != lock_revs_.end() && rev->second != 0) m["rev"] = rev->second;
  m["locks"] = locks;
  std::string message = json::Dump(m);
  auto [stored, fresh] = locks_.try_emplace(did);
  if (!fresh && stored->second == message) return;
  stored->second = message;
  QueueLocked("cameras", "locks:" + did, message, "");
}

void Hub::PublishAlert(const std::string& id, const json::Json& alert) {
  json::OrderedJson m;
  m["type"] = "alert";
  m["alert"] = alert;
  std::string message = json::Dump(m);
  std::lock_guard lock(mu_);
  QueueLocked("events", "alert:" + id, message, "");
}

void Hub::PublishLayout(const std::string& layout_class, std::string_view layout) {
  std::string message = "{\"type\":\"layout\",\"class\":" + Quoted(layout_class) + ",\"layout\":";
  message += layout;
  message += '}';
  std::lock_guard lock(mu_);
  QueueLocked("layouts", layout_class, message, "");
}

void Hub::PublishControl(const std::string& did, const std::string& kind, const json::Json& state) {
  json::OrderedJson m;
  m["type"] = kind;
  m["did"] = did;
  m["state"] = state;
  std::string message = json::Dump(m);
  std::lock_guard lock(mu_);
  QueueLocked("cameras", kind + ":" + did, message, did);
}

void Hub::ForgetCamerasIf(const std::function<bool(const std::string&)>& gone) {
  std::lock_guard lock(mu_);
  std::erase_if(cameras_, [&](const auto& entry) { return gone(entry.first); });
  std::erase_if(locks_, [&](const auto& entry) { return gone(entry.first); });
}

void Hub::ForgetCameras() {
  std::lock_guard lock(mu_);
  cameras_.clear();
  locks_.clear();
  lock_revs_.clear();
}

size_t Hub::Listeners() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

void Hub::Add(const std::shared_ptr<QueuedStateChannel>& channel) {
  std::lock_guard lock(mu_);
  if (channel->Closed()) return;
  channels_.insert(channel);
  const ViewFilter* filter = channel->filter();
  for (const auto& [did, state] : cameras_) {
    if (filter && !filter->Camera(did)) continue;
    channel->Keyed("cameras", did,
                   CameraMessage(did, state.online, state.activity, state.locks_armed, state.stream));
  }
  if (filter) return;
  for (const auto& [did, message] : locks_) channel->Keyed("cameras", "locks:" + did, message);
}

void Hub::Remove(const StateChannel* channel) {
  std::lock_guard lock(mu_);
  std::erase_if(channels_, [&](const auto& c) { return c.get() == channel; });
}

}  // namespace tavrel::live
