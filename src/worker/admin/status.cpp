// GET /v1/status, PATCH /v1/worker and POST /v1/reset.
#include "base/log.h"
#include "base/names.h"
#include "base/version.h"
#include "cloud/cloud_link.h"
#include "httpserver/reply.h"
#include "live/slot_start.h"
#include "live/stream.h"
#include "platform/machine.h"
#include "provider/provider.h"
#include "store/cameras.h"
#include "worker/admin/admin.h"
#include "worker/events/analysis_status.h"
#include "worker/hub/config.h"
#include "worker/upkeep/cpu_meter.h"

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

void Admin::HandleStatus(ResponseWriter& w, Request&) {
  std::vector<store::Camera> cameras;
  store::Pairing pairing;
  std::optional<cloud::CloudLink> link;
  std::string paused;
  try {
    cameras = store::Cameras(store_);
    pairing = store::GetPairing(store_);
    paused = store_.Meta("recording_paused");
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "status", e);
    return;
  }
  try {
    link = cloud::LoadCloudLink(store_.Path("cloud.json"));
  } catch (const std::exception& e) {
    // A damaged link file reads as not linked here; the cloud part reports it.
    log::Warn("cloud link not read", {{"kind", KindOf(e)}});
  }

  int enabled = 0, online = 0;
  for (const auto& c : cameras) {
    if (!c.enabled) continue;
    ++enabled;
    if (opts_.online(c.did)) ++online;
  }

  const provider::Account mi = opts_.mihome()->GetAccount();
  json::Json cloud = {{"linked", link.has_value()}, {"online", opts_.relay_online()}};
  if (link) {
    cloud["account_id"] = link->account_id;
    cloud["url"] = link->url;
  }
  const auto memory = platform::ProcessMemoryBytes();
  const std::optional<double> cpu = RoundedPercent(opts_.cpu_percent());
  const int64_t disk = platform::DiskFree(cfg_.data_dir);
  const int64_t hold_s =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(cfg_.hd_warm_hold).count());
  // Only what an update offers; whether it could be applied is the update
  // route's question.
  const json::Json update = opts_.update_offer();

  json::Json status = {
      {"worker_id", opts_.worker_id},
      {"name", opts_.name()},
      {"version", kVersion},
      {"uptime", (clock_.NowMs() - opts_.started_ms) / 1000},
      {"cpu", cpu ? json::Json(*cpu) : json::Json(nullptr)},
      {"cpu_cores", platform::CpuCores()},
      {"memory", memory.value_or(0)},
      {"disk_free", disk < 0 ? json::Json(nullptr) : json::Json(disk)},
      {"cameras", {{"enabled", enabled}, {"online", online}}},
      {"xiaomi", {{"logged_in", mi.signed_in}, {"user_id", mi.user_id}}},
      {"cloud", cloud},
      {"live", LiveStatus(hold_s)},
      {"analysis", opts_.analysis_status ? opts_.analysis_status() : AnalysisStatus(nullptr, "")},
      {"owner", {{"name", pairing.owner_name}, {"paired_at", pairing.paired_at}, {"account_key", opts_.account_key()}}},
      {"recording", {{"paused", paused == "true"}}},
      {"update", {{"latest", update["latest"]}, {"available", update["available"]}}},
      {"connectivity", opts_.connectivity()},
  };
  httpserver::WriteJson(w, 200, status);
}

json::Json Admin::LiveStatus(int64_t hd_warm_hold_s) {
  const std::vector<std::pair<std::string, std::shared_ptr<live::Stream>>> streams = opts_.streams();
  const size_t sessions = opts_.live_sessions();
  json::Json warm = json::Json::array();
  for (const auto& [key, stream] : streams) {
    const int64_t until_ms = stream->WarmUntilMs();
    if (until_ms == 0) continue;
    // Keys are "did|ip|level|quality".
    warm.push_back(
        {{"did", key.substr(0, key.find('|'))}, {"quality", key.substr(key.rfind('|') + 1)}, {"until_ms", until_ms}});
  }
  json::Json starts = json::Json::array();
  for (const auto& s : opts_.slot_starts()) starts.push_back(json::Json(live::SlotStartJson(s)));
  return {{"sessions", sessions}, {"starts", starts}, {"warm", warm}, {"hd_warm_hold_s", hd_warm_hold_s}};
}

void Admin::HandleRename(ResponseWriter& w, Request& r) {
  std::optional<std::string> name;
  if (!DecodeText(w, r, "name", name)) return;
  if (!name || !base::ValidUserName(*name)) {
    httpserver::WriteError(w, 422, "invalid_request", "name must be 1 to 64 characters");
    return;
  }
  try {
    store_.SetMeta("name", *name);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "worker", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"name", *name}});
}

void Admin::HandleReset(ResponseWriter& w, Request& r) {
  std::optional<std::string> confirm;
  if (!DecodeText(w, r, "confirm", confirm)) return;
  if (!confirm || *confirm != opts_.worker_id) {
    httpserver::WriteError(w, 422, "invalid_request", "confirm must be the worker_id");
    return;
  }
  try {
    opts_.factory_reset("api");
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
