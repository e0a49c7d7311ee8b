// The offline watch: every 5 s it opens a "camera_offline" event for each
// enabled camera whose streams have tried to reach it for 60 s, and closes
// it when the camera is online again or no longer watched. Times come from
// the worker's clock.
#include <set>

#include "base/ids.h"
#include "base/log.h"
#include "store/cameras.h"
#include "store/events.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

constexpr std::chrono::seconds kCheckEvery{5};
constexpr int64_t kOfflineAfterMs = 60'000;
constexpr int64_t kStaleListed = 1000;
constexpr const char* kOfflineKind = "camera_offline";

}  // namespace

std::optional<base::Millis> Cameras::OfflineTick(bool first) {
  if (first) {
    CloseStaleOffline();
  } else {
    CheckOffline();
  }
  return kCheckEvery;
}

void Cameras::CloseStaleOffline() {
  std::vector<store::Event> events;
  try {
    events = store::ListEvents(store_, store::EventFilter{.kind = kOfflineKind, .limit = kStaleListed});
  } catch (const std::exception& e) {
    log::Warn("offline events not listed", {{"kind", KindOf(e)}});
    return;
  }
  for (auto& ev : events) {
    if (!ev.open) continue;
    // Left open by an earlier run: its end stays when it was last seen.
    ev.open = false;
    ev.updated_ms = clock_.NowMs();
    try {
      store::PutEvent(store_, ev);
    } catch (const std::exception&) {
      continue;
    }
    PublishWorkerEvent(ev);
  }
}

void Cameras::CheckOffline() {
  std::vector<store::Camera> rows;
  try {
    rows = store::Cameras(store_);
  } catch (const std::exception&) {
    return;
  }
  const int64_t now = clock_.NowMs();
  std::set<std::string> watched;
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    watched.insert(row.did);
    const live::StreamStatus st = CameraStream(row.did);
    const bool trying = st.state == live::StreamState::kConnecting || st.state == live::StreamState::kReconnecting;
    const bool offline = trying && st.since_ms != 0 && now - st.since_ms >= kOfflineAfterMs;
    const bool has_open = !OpenOffline(row.did).empty();
    if (offline && !has_open) {
      OpenOfflineEvent(row.did, st.since_ms, now);
    } else if (!offline && has_open && st.state == live::StreamState::kOnline) {
      CloseOfflineEvent(row.did, now);
    }
  }
  std::vector<std::string> gone;
  {
    std::lock_guard lock(offline_mu_);
    for (const auto& [did, id] : offline_open_) {
      if (!watched.contains(did)) gone.push_back(did);
    }
  }
  for (const auto& did : gone) CloseOfflineEvent(did, now);
}

std::string Cameras::OpenOffline(const std::string& camera_id) {
  std::lock_guard lock(offline_mu_);
  auto it = offline_open_.find(camera_id);
  return it == offline_open_.end() ? "" : it->second;
}

void Cameras::OpenOfflineEvent(const std::string& camera_id, int64_t start_ms, int64_t now_ms) {
  store::Event ev;
  ev.id = base::NewId("evt_");
  ev.kind = kOfflineKind;
  ev.did = camera_id;
  ev.start_ms = start_ms;
  ev.end_ms = now_ms;
  ev.updated_ms = now_ms;
  ev.open = true;
  ev.confidence = 1.0f;
  try {
    store::PutEvent(store_, ev);
  } catch (const std::exception& e) {
    // Nothing is remembered, so the next check tries again.
    log::Error("camera_offline event not stored", {{"did", camera_id}, {"kind", KindOf(e)}});
    return;
  }
  {
    std::lock_guard lock(offline_mu_);
    offline_open_[camera_id] = ev.id;
  }
  log::Warn("camera offline", {{"did", camera_id}, {"since_ms", start_ms}});
  PublishWorkerEvent(ev);
  opts_.tasks->Start([nb = Nb(), camera_id, id = ev.id, now_ms](std::stop_token) {
    nb->LockEvent(camera_id, kOfflineKind, id, now_ms);
  });
}

void Cameras::CloseOfflineEvent(const std::string& camera_id, int64_t now_ms) {
  std::string id;
  {
    std::lock_guard lock(offline_mu_);
    auto it = offline_open_.find(camera_id);
    if (it == offline_open_.end()) return;
    id = it->second;
    offline_open_.erase(it);
  }
  store::Event ev;
  try {
    ev = store::GetEvent(store_, id);
    ev.open = false;
    ev.end_ms = std::max(ev.end_ms, now_ms);
    ev.updated_ms = now_ms;
    store::PutEvent(store_, ev);
  } catch (const std::exception&) {
    // The next start of the loop closes it in the store.
    return;
  }
  log::Info("camera back online", {{"did", camera_id}, {"offline_s", (ev.end_ms - ev.start_ms) / 1000}});
  PublishWorkerEvent(ev);
}

void Cameras::PublishWorkerEvent(const store::Event& ev) {
  std::string name = ev.did;
  try {
    const store::Camera row = store::GetCamera(store_, ev.did);
    if (!row.DisplayName().empty()) name = row.DisplayName();
  } catch (const std::exception&) {
    // A deleted camera is named by its id.
  }
  json::Json event = {{"id", ev.id},
                      {"kind", ev.kind},
                      {"did", ev.did},
                      {"camera", name},
                      {"start", ev.start_ms / 1000},
                      {"end", ev.end_ms / 1000},
                      {"start_ms", ev.start_ms},
                      {"end_ms", ev.end_ms},
                      {"open", ev.open},
                      {"confidence", json::Float32(ev.confidence)},
                      {"masked", ev.masked},
                      {"person", nullptr},
                      {"groups", json::Json::array()},
                      {"identity", nullptr},
                      {"label", ev.label},
                      {"pinned", ev.pinned},
                      {"snapshot_url", nullptr},
                      {"clip", nullptr},
                      {"lock", nullptr}};
  try {
    opts_.publish_event(event);
  } catch (const std::exception& e) {
    // The stored event stands; the loop goes on.
    log::Warn("event not published to viewers", {{"kind", KindOf(e)}, {"did", ev.did}});
  }
}

}  // namespace tavrel::worker
