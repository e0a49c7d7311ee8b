// Stream resolution for viewers: one shared stream per camera, address,
// level and quality, made on first request without dialling.
#include <algorithm>

#include "camid/camid.h"
#include "live/stream.h"
#include "live/stream_source.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "worker/cameras/camera_records.h"
#include "worker/cameras/cameras.h"
#include "worker/hub/config.h"

namespace tavrel::worker {
namespace {

const char* const kNotFound = "no such camera, or not enabled";

std::string StreamKey(const provider::Camera& camera, const Level& level) {
  return camera.did + "|" + camera.ip + "|" + level.level + "|" + level.quality;
}

std::string_view CameraOfKey(std::string_view key) { return key.substr(0, key.find('|')); }

}  // namespace

std::shared_ptr<live::Stream> Cameras::Source(std::string_view camera_id, std::string_view quality) {
  provider::Provider* p = ProviderOf(camera_id);
  if (p == nullptr) throw live::StreamError("camera_not_found", kNotFound);
  if (!p->Ready()) {
    throw live::StreamError("xiaomi_not_signed_in", "the mini PC is not signed in to " + p->GetInfo().name);
  }
  store::Camera row;
  try {
    row = store::GetCamera(store_, camera_id);
  } catch (const std::exception&) {
    throw live::StreamError("camera_not_found", kNotFound);
  }
  if (!row.enabled) throw live::StreamError("camera_not_found", kNotFound);
  if (row.ip.empty() || !p->Ready()) {
    throw live::StreamError("camera_offline", "camera has no local address, or its account is signed out");
  }
  return StreamFor(ResolveLevel(*p, quality, row), LiveCamera(row));
}

std::shared_ptr<live::Stream> Cameras::HostStream(std::string_view quality, const provider::Camera& camera) {
  // The relay host speaks for a remote viewer: a camera switched off since
  // it listed the cameras is refused here, not trusted.
  store::Camera row;
  try {
    row = store::GetCamera(store_, camera.did);
  } catch (const std::exception&) {
    throw live::StreamError("camera_not_found", kNotFound);
  }
  if (!row.enabled) throw live::StreamError("camera_not_found", kNotFound);
  Level level{std::string(quality), std::string(quality), false};
  if (provider::Provider* p = ProviderOf(camera.did)) level = ResolveLevel(*p, quality, row);
  return StreamFor(level, camera);
}

std::shared_ptr<live::Stream> Cameras::StreamFor(const Level& wanted, const provider::Camera& camera) {
  Level level = wanted;
  if (level.level.empty()) level.level = "hd";
  if (level.quality.empty()) level.quality = level.level;
  const std::string key = StreamKey(camera, level);
  // Taken before the cameras lock: the probe's lock is never held with it.
  auto gate = Probes().GateOf(camera.did);
  std::lock_guard lock(mu_);
  if (auto it = streams_.find(key); it != streams_.end()) return it->second;
  provider::Provider* p = ProviderOf(camera.did);
  if (p == nullptr) {
    return live::Stream::New([](std::stop_token) -> std::shared_ptr<live::Producer> {
      throw Error("worker: no provider for this camera");
    });
  }
  // Under the cameras lock so that two requests for one key share one
  // stream; nothing here dials or waits.
  auto stream = NewCameraStream(*p, level, camera, std::move(gate));
  streams_.emplace(key, stream);
  return stream;
}

std::shared_ptr<live::Stream> Cameras::NewCameraStream(provider::Provider& p, const Level& level,
                                                       const provider::Camera& camera,
                                                       std::shared_ptr<live::Gate> gate) {
  provider::StreamOptions options{level.level, 0, false};
  if (level.quality != "sd" && cfg_.hd_warm_hold.count() > 0) options.stream.warm_hold = cfg_.hd_warm_hold;
  options.stream.gate = std::move(gate);
  // The hook runs on the stream's task and may outlive the worker: it holds
  // what it uses and never waits (a full queue drops the id). Only levels a
  // probe chose count their failures.
  options.stream.on_status = [dirty = stream_dirty_, kick = status_drain_, sp = sp_, did = camera.did,
                              level](const live::StreamStatus& st) {
    dirty->TryPush(did);
    kick->Kick();
    if (level.probed) sp->NoteStatus(did, level.level, st);
  };
  return p.Stream(camera, options);
}

std::vector<std::shared_ptr<live::Stream>> Cameras::TakeStreamsLocked(const CameraPredicate& accept) {
  std::vector<std::shared_ptr<live::Stream>> taken;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (accept(std::string(CameraOfKey(it->first)))) {
      taken.push_back(std::move(it->second));
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void Cameras::DropStreams(const std::string& camera_id) {
  std::vector<std::shared_ptr<live::Stream>> closing;
  {
    std::lock_guard lock(mu_);
    closing = TakeStreamsLocked([&](const std::string& did) { return did == camera_id; });
  }
  for (auto& s : closing) s->Close();
}

void Cameras::PruneStreams(const std::vector<provider::Camera>& reported) {
  std::map<std::string, std::string> ip_of;
  for (const auto& c : reported) ip_of[c.did] = c.ip;
  std::vector<std::shared_ptr<live::Stream>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      const std::string did(CameraOfKey(it->first));
      auto cam = ip_of.find(did);
      const bool moved = cam != ip_of.end() && !it->first.starts_with(did + "|" + cam->second + "|");
      if (moved && it->second->Status().state == live::StreamState::kIdle && it->second->WarmUntilMs() == 0) {
        closing.push_back(std::move(it->second));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : closing) s->Close();
}

std::vector<provider::Camera> Cameras::EnabledCameras() {
  std::vector<store::Camera> rows = store::Cameras(store_);
  std::vector<provider::Camera> out;
  std::lock_guard lock(mu_);
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    provider::Camera c = LiveCamera(row);
    c.name = row.DisplayName();
    auto it = online_.find(row.did);
    c.online = it != online_.end() && it->second;
    out.push_back(std::move(c));
  }
  return out;
}

bool Cameras::Levels(std::string_view camera_id) const {
  provider::Provider* p = ProviderOf(camera_id);
  return p != nullptr && Has(*p, "quality_levels");
}

std::shared_ptr<live::Stream> Cameras::RunningStream(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<live::Stream> sd;
  for (auto it = streams_.lower_bound(camera_id + "|"); it != streams_.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, camera_id.size() + 1, camera_id + "|") != 0) break;
    if (!it->second->Active()) continue;
    if (key.substr(key.rfind('|') + 1) != "sd") return it->second;
    sd = it->second;
  }
  return sd;
}

bool Cameras::Online(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  auto it = online_.find(camera_id);
  return it != online_.end() && it->second;
}

std::optional<bool> Cameras::OnlineRecord(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  auto it = online_.find(camera_id);
  if (it == online_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>> Cameras::StreamTable() {
  std::lock_guard lock(mu_);
  return {streams_.begin(), streams_.end()};
}

size_t Cameras::StreamCount() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace tavrel::worker
