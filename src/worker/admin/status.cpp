// GET /v1/status, PATCH /v1/worker and POST /v1/reset.
#include "base/log.h"
#include "base/names.h"
#include "base/version.h"
#include "cloud/cloud_link.h"
#include "httpserver/reply.h"
#include "live/rtc_engine.h"
#include "live/slot_start.h"
#include "live/stream.h"
#include "platform/machine.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "worker/cameras/cameras.h"
#include "worker/liveview/live_view.h"
#include "worker/worker.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Decodes a body of one optional text member, refusing any other member;
// false when it has answered the failure.
bool DecodeText(ResponseWriter& w, const Request& r, std::string_view key, std::optional<std::string>& out) {
  return httpserver::Decode(w, r, [&](const json::Json& body) {
    json::ObjectReader reader(body);
    out = reader.Optional<std::string>(key);
    reader.Finish();
  });
}

}  // namespace

void Worker::HandleStatus(ResponseWriter& w, Request&) {
  std::vector<store::Camera> cameras;
  store::Pairing pairing;
  std::optional<cloud::CloudLink> link;
  std::string paused;
  try {
    cameras = store::Cameras(*store_);
    pairing = store::GetPairing(*store_);
    paused = store_->Meta("recording_paused");
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "status", e);
    return;
  }
  try {
    link = cloud::LoadCloudLink(store_->Path("cloud.json"));
  } catch (const std::exception& e) {
    // A damaged link file reads as not linked here; the cloud part reports it.
    log::Warn("cloud link not read", {{"kind", KindOf(e)}});
  }

  int enabled = 0, online = 0;
  for (const auto& c : cameras) {
    if (!c.enabled) continue;
    ++enabled;
    if (cameras_->Online(c.did)) ++online;
  }

  const provider::Account mi = cameras_->MiHome().GetAccount();
  json::Json cloud = {{"linked", link.has_value()}, {"online", RelayOnline()}};
  if (link) {
    cloud["account_id"] = link->account_id;
    cloud["url"] = link->url;
  }
  const auto memory = platform::ProcessMemoryBytes();
  const std::optional<double> cpu = RoundedPercent(cpu_.Percent());
  const int64_t disk = platform::DiskFree(cfg_.data_dir);
  const int64_t hold_s = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(cfg_.hd_warm_hold).count());
  // Only what an update offers; whether it could be applied is the update
  // route's question.
  const json::Json update = update_.Json(kVersion, true, [] { return false; });

  json::Json status = {
      {"worker_id", WorkerId()},
      {"name", Name()},
      {"version", kVersion},
      {"uptime", (clock_.NowMs() - started_ms_) / 1000},
      {"cpu", cpu ? json::Json(*cpu) : json::Json(nullptr)},
      {"cpu_cores", platform::CpuCores()},
      {"memory", memory.value_or(0)},
      {"disk_free", disk < 0 ? json::Json(nullptr) : json::Json(disk)},
      {"cameras", {{"enabled", enabled}, {"online", online}}},
      {"xiaomi", {{"logged_in", mi.signed_in}, {"user_id", mi.user_id}}},
      {"cloud", cloud},
      {"live", LiveStatus(hold_s)},
      {"analysis", {{"running", false}, {"cameras", json::Json::array()}}},
      {"owner",
       {{"name", pairing.owner_name},
        {"paired_at", pairing.paired_at},
        {"account_key", owner_keys_.Account() != nullptr}}},
      {"recording", {{"paused", paused == "true"}}},
      {"update", {{"latest", update["latest"]}, {"available", update["available"]}}},
      {"connectivity", ConnectivityStatus()},
  };
  httpserver::WriteJson(w, 200, status);
}

json::Json Worker::LiveStatus(int64_t hd_warm_hold_s) {
  const auto streams = cameras_->StreamTable();
  const size_t sessions = liveview_->LiveSessionCount();
  json::Json warm = json::Json::array();
  for (const auto& [key, stream] : streams) {
    const int64_t until_ms = stream->WarmUntilMs();
    if (until_ms == 0) continue;
    // Keys are "did|ip|level|quality".
    warm.push_back(
        {{"did", key.substr(0, key.find('|'))}, {"quality", key.substr(key.rfind('|') + 1)}, {"until_ms", until_ms}});
  }
  json::Json starts = json::Json::array();
  if (rtc_) {
    for (const auto& s : rtc_->SlotStarts()) starts.push_back(json::Json(live::SlotStartJson(s)));
  }
  return {{"sessions", sessions}, {"starts", starts}, {"warm", warm}, {"hd_warm_hold_s", hd_warm_hold_s}};
}

void Worker::HandleRename(ResponseWriter& w, Request& r) {
  std::optional<std::string> name;
  if (!DecodeText(w, r, "name", name)) return;
  if (!name || !base::ValidUserName(*name)) {
    httpserver::WriteError(w, 422, "invalid_request", "name must be 1 to 64 characters");
    return;
  }
  try {
    store_->SetMeta("name", *name);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "worker", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"name", *name}});
}

void Worker::HandleReset(ResponseWriter& w, Request& r) {
  std::optional<std::string> confirm;
  if (!DecodeText(w, r, "confirm", confirm)) return;
  if (!confirm || *confirm != WorkerId()) {
    httpserver::WriteError(w, 422, "invalid_request", "confirm must be the worker_id");
    return;
  }
  try {
    AskFactoryReset("api");
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "reset", e);
    return;
  }
  // Answered once the mark is down and the reset is under way: the wipe
  // follows when Run has shut the servers down.
  httpserver::WriteJson(w, 202, {{"reset", true}});
  log::Warn("reset requested by the owner: all data will be removed");
}

}  // namespace tavrel::worker
