// Updates as the running worker sees them: the daily check, the admin
// routes that show, check and apply an update, and the confirmation that a
// freshly installed version runs well.
#include <filesystem>

#include "base/log.h"
#include "base/version.h"
#include "httpserver/reply.h"
#include "platform/machine.h"
#include "release/manifest.h"
#include "release/marker.h"
#include "release/update.h"
#include "worker/hub/config.h"
#include "worker/hub/task_group.h"
#include "worker/owner/pair.h"
#include "worker/upkeep/upkeep.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr char kPlatform[] = "linux/amd64";
constexpr auto kCheckEvery = std::chrono::hours(24);

}  // namespace

std::string Upkeep::ReleaseKeyText() const {
  return cfg_.release_key ? *cfg_.release_key : std::string(release::BuiltInKeyText());
}

bool Upkeep::ServiceInstalled() const { return std::filesystem::exists(cfg_.data_dir / "service.json"); }

std::optional<base::Millis> Upkeep::UpdateTick(std::stop_token stop) {
  if (cfg_.update_url.empty()) return std::nullopt;
  CheckUpdate(stop);
  return kCheckEvery;
}

void Upkeep::CheckUpdate(std::stop_token stop) {
  try {
    UpdateFound found = FetchUpdate(cfg_.update_url, cfg_.allow_insecure_cloud, ReleaseKeyText(), kVersion, stop);
    update_.Found(found, clock_.NowMs());
  } catch (const Error& e) {
    update_.Failed(e.what(), clock_.NowMs());
    log::Info("update check failed", {{"kind", e.what()}});
  }
}

json::Json Upkeep::UpdateJson() {
  bool key_usable = true;
  try {
    release::Key(ReleaseKeyText());
  } catch (const Error&) {
    key_usable = false;
  }
  return update_.Json(kVersion, key_usable, [this] { return ServiceInstalled(); });
}

json::Json Upkeep::UpdateOffer() {
  return update_.Json(kVersion, true, [] { return false; });
}

void Upkeep::HandleUpdate(ResponseWriter& w, Request&) { httpserver::WriteJson(w, 200, UpdateJson()); }

void Upkeep::HandleUpdateCheck(ResponseWriter& w, Request& r) {
  if (!DecodeNoMembers(w, r, "update check takes no members")) return;
  if (!cfg_.update_url.empty()) CheckUpdate(r.stop);
  httpserver::WriteJson(w, 200, UpdateJson());
}

void Upkeep::HandleUpdateApply(ResponseWriter& w, Request& r) {
  if (!DecodeNoMembers(w, r, "update apply takes no members")) return;
  std::optional<release::PublicKey> key;
  try {
    key = release::Key(ReleaseKeyText());
  } catch (const Error&) {
  }
  if (cfg_.update_url.empty()) {
    httpserver::WriteError(w, 409, "no_update_url", "no update URL is configured (serve -update-url)");
    return;
  }
  if (!key) {
    httpserver::WriteError(w, 409, "no_release_key", "this build has no release key: it cannot verify updates");
    return;
  }
  if (!ServiceInstalled()) {
    httpserver::WriteError(w, 409, "not_a_service",
                           "the worker runs without \"tavrel service install\": update with \"tavrel update apply\" "
                           "and restart it");
    return;
  }
  if (!update_.BeginApply()) {
    httpserver::WriteError(w, 409, "busy", "an update is being installed");
    return;
  }
  struct EndApply {
    UpdateState& s;
    ~EndApply() { s.EndApply(); }
  } end{update_};

  std::filesystem::path exe = cfg_.executable;
  try {
    if (exe.empty()) exe = platform::RunningProgram();
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "update", e);
    return;
  }
  release::Marker marker;
  try {
    release::FetchResult fetched =
        release::Fetch(cfg_.update_url, cfg_.allow_insecure_cloud, *key, kVersion, kPlatform, r.stop);
    if (fetched.refused) throw Error(*fetched.refused);
    release::StageInputs in{cfg_.allow_insecure_cloud, *key,           exe, cfg_.data_dir, kVersion,
                            fetched.manifest.version,  clock_.NowMs(), {}};
    marker = release::Stage(*fetched.artifact, in, r.stop);
  } catch (const Error& e) {
    httpserver::WriteError(w, 409, "update_refused", e.what());
    return;
  }
  opts_.journal("update.apply", "", "admin", {kVersion, marker.to});
  opts_.system_event("update.installed", "", marker.to);
  httpserver::WriteJson(w, 202, {{"from", kVersion}, {"to", marker.to}, {"restarting", true}});
  log::Warn("update installed: restarting into the new version", {{"from", kVersion}, {"to", marker.to}});
  opts_.tasks->Start([this](std::stop_token stop) {
    if (clock_.SleepFor(std::chrono::milliseconds(500), stop)) opts_.restart();
  });
}

void Upkeep::ConfirmUpdate(std::stop_token stop) {
  const std::optional<release::Marker> marker = release::ReadMarker(cfg_.data_dir);
  if (!marker || marker->to != kVersion) return;
  const auto after = cfg_.update_confirm_after > std::chrono::milliseconds(0) ? cfg_.update_confirm_after
                                                                              : std::chrono::milliseconds(10'000);
  if (!clock_.SleepFor(after, stop)) return;  // the next start counts another trial
  release::RemoveMarker(cfg_.data_dir);
  opts_.journal("update.done", "", "worker", {marker->from, marker->to});
  opts_.system_event("update.done", "", marker->to);
  log::Info("update confirmed", {{"from", marker->from}, {"to", marker->to}});
}

}  // namespace tavrel::worker
