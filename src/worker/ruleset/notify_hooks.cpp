// The executor's hooks this side answers, and the state and keep actions.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/locks.h"
#include "store/notifications.h"
#include "store/recording.h"
#include "worker/hub/localviewer.h"
#include "worker/ruleset/notify.h"

namespace tavrel::worker {
namespace {

// A zone state action without minutes holds for an hour.
constexpr int64_t kDefaultOverrideMinutes = 60;

}  // namespace

Notify::Notify(NotifyOptions options)
    : opts_(std::move(options)),
      clock_(*opts_.clock),
      sealer_([store = opts_.store] { return store->ProvidersKey(); }),
      devices_(*opts_.store, sealer_),
      nonces_(opts_.replay_capacity) {
  if (!opts_.incidents) opts_.incidents = std::make_shared<StoreIncidents>(*opts_.store, clock_);
}

void Notify::FillHooks(actions::Hooks& h) {
  store::Store* store = opts_.store;
  h.muted = [store](const std::string& did) {
    try {
      return !store::GetCamera(*store, did).notify;
    } catch (const std::exception&) {
      return false;  // a missing camera is not muted
    }
  };
  h.muted_for = [this](const std::string& account, const std::string& did) { return MutedFor(account, did); };
  h.recipients = [this](const actions::Run& run) -> std::vector<std::string> {
    if (run.source != "lock" && run.source != "rule") return {};
    return Recipients(run.occ.did);
  };
  // Not owned: the devices live as long as this, which outlives the executor.
  h.devices = std::shared_ptr<actions::Devices>(std::shared_ptr<void>(), &devices_);
  h.keep = [this](const std::vector<std::string>& ids) { KeepEvents(ids); };
  h.set_state = [this](const actions::Run& run, const rules::Action& action) { StateAction(run, action); };
}

bool Notify::MutedFor(const std::string& account, const std::string& did) {
  try {
    for (const auto& m : store::Mutes(*opts_.store, clock_.NowMs())) {
      if (m.account_id == account && m.did == did) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::vector<std::string> Notify::Recipients(const std::string& did) {
  std::vector<std::string> out;
  for (const auto& view : UsableGrants(opts_.viewers, *opts_.owner, opts_.worker_id, "", "notify")) {
    const std::string& account = view->Current().account_id;
    if (!view->Has("notify") || std::find(out.begin(), out.end(), account) != out.end()) continue;
    if (!view->Allows(did)) continue;
    out.push_back(account);
    if (out.size() == kMaxRecipients) break;
  }
  return out;
}

void Notify::KeepEvents(const std::vector<std::string>& ids) {
  std::exception_ptr first;
  for (const auto& id : ids) {
    if (id.empty() || id.starts_with("evt_test")) continue;
    try {
      store::SetEventPinned(*opts_.store, id, true);
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
      continue;
    }
    try {
      store::SetClipsPinned(*opts_.store, id, true);
    } catch (const std::exception&) {
      // The event is kept; its clips follow the event's pin when they land.
    }
  }
  if (first) std::rethrow_exception(first);
}

void Notify::StateAction(const actions::Run& run, const rules::Action& action) {
  const int64_t now = clock_.NowMs();
  if (action.state == "armed" || action.state == "disarmed") {
    std::vector<std::string> ids = action.lock_ids;
    if (ids.empty()) {
      if (run.occ.did.empty()) throw Error(store::kErrNotFound);
      for (const auto& l : store::Locks(*opts_.store, run.occ.did)) ids.push_back(l.id);
    }
    std::vector<store::StoredLock> found;
    for (const auto& id : ids) {
      try {
        found.push_back(store::GetLock(*opts_.store, id));
      } catch (const Error& e) {
        if (!e.Is(store::kErrNotFound)) throw;
      }
    }
    if (found.empty()) throw Error(store::kErrNotFound);
    std::set<std::string> cameras;
    for (auto& l : found) {
      l.armed = action.state == "armed";
      cameras.insert(l.did);
    }
    store::PutLocks(*opts_.store, found);
    for (const auto& did : cameras) opts_.incidents->PushLocks(did);
    log::Info("locks switched by a rule", {{"rule_id", run.rule_id},
                                           {"state", action.state},
                                           {"locks", static_cast<int64_t>(found.size())}});
    return;
  }
  std::string zone = action.zone_id;
  if (zone.empty() && run.source == "zone") {
    if (auto it = run.vars.find("zone_id"); it != run.vars.end()) zone = it->second;
  }
  const int64_t minutes = action.minutes == 0 ? kDefaultOverrideMinutes : action.minutes;
  json::Json override = {{"state", action.state},
                         {"until_ms", now + minutes * 60'000},
                         {"at_ms", now},
                         {"by", {{"role", "rule"}, {"rule_id", run.rule_id.empty() ? json::Json() : json::Json(run.rule_id)}}}};
  opts_.incidents->SetZoneOverride(zone, override);
  log::Info("restricted zone switched by a rule", {{"zone_id", zone}, {"rule_id", run.rule_id}, {"state", action.state}});
}

}  // namespace tavrel::worker
